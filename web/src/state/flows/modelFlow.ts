// The search model: its download (the one place that starts it: once per page
// load when the runtime reports its files missing, again by itself once the
// state is loaded, or on the user's retry), the status poll while it is
// unavailable, the model and runtime choice, and the embedding run started by
// itself once there is work and a usable model.
import type { EmbeddingRunSummary, ModelRuntimeStatus } from '../../api/types';
import { downloadPollMs, embeddingAutoStartDelayMs, isDownloadActiveStatus, isEmbeddingBusyStatus } from '../constants';
import { sameValue } from '../equality';
import { anyFolderIndexing, errorText, failedDownloadStatus, libraryOf } from '../reducers';
import type { WorkspaceState } from '../types';
import type { WatchRun } from '../watchers';
import type { Flow, FlowContext } from './context';

export interface ModelActions {
  // Never raises: a failed start becomes a "failed" download status.
  onRetryModelDownload(): Promise<void>;
  onSelectDefaultProfile(profileId: string): Promise<void>;
  onSelectRuntimeProvider(providerId: string): Promise<void>;
}

export function createModelFlow(ws: FlowContext): Flow<ModelActions> {
  // Held by whichever start is waiting for its answer (the page load's or the
  // watcher's): the back end reads "idle" until it has the model's manifest,
  // which a second start would take for a download nobody has started.
  let modelDownloadInFlight = false;
  let embeddingStartInFlight = false;
  // Set when an automatic download start failed; only the user's retry clears
  // it. The back end does not know of a start that never reached it, so its
  // own status (say "idle") would otherwise start the download again at once.
  let autoDownloadFailed = false;

  const runAutoDownload = (run: WatchRun, s: WorkspaceState) => {
    const runtime = s.modelRuntimeStatus;
    if (!s.initialStateLoaded || s.initialStateError !== null || !runtime) return;
    if (runtime.available || runtime.status !== 'model_files_missing') return;
    // Until the download status is known a "failed" one cannot be told apart.
    if (!s.modelDownloadStatus || autoDownloadFailed) return;
    const word = s.modelDownloadStatus.status;
    if (isDownloadActiveStatus(word) || word === 'failed' || modelDownloadInFlight) return;
    modelDownloadInFlight = true;
    ws.api.startModelDownload().then(
      (status) => {
        modelDownloadInFlight = false;
        if (run.isCurrent() && ws.alive) ws.set({ modelDownloadStatus: status });
      },
      (error: unknown) => {
        modelDownloadInFlight = false;
        autoDownloadFailed = true;
        if (!run.isCurrent() || !ws.alive) return;
        ws.set((state) => ({
          modelDownloadStatus: failedDownloadStatus(state.modelDownloadStatus, runtime.selectedProfileId, runtime.modelAssetsDir, error),
        }));
      },
    );
  };

  // Once per page load, inside the shell, without waiting for the start-up
  // sequence: a model whose files are missing is fetched on every start of the
  // program, also after a download that failed before (which the watcher above
  // leaves to the user). A failure is only logged; the watcher may try once
  // more when the state has loaded.
  const startDownloadOnPageLoad = async () => {
    try {
      const runtime = await ws.api.probeModelRuntime();
      // Strict mode starts a second workspace and drops the first: only the
      // live one goes on.
      if (!ws.alive || runtime.available || runtime.status !== 'model_files_missing') return;
      if (modelDownloadInFlight || isDownloadActiveStatus(ws.state.modelDownloadStatus?.status)) return;
      modelDownloadInFlight = true;
      try {
        const status = await ws.api.startModelDownload();
        // Shown at once, so the watcher never mistakes a stale "idle" for a
        // download nobody has started.
        if (ws.alive) ws.set({ modelDownloadStatus: status });
      } finally {
        modelDownloadInFlight = false;
      }
    } catch (error) {
      console.warn('Silent model preload failed', error);
    }
  };

  // Polls while the model is unavailable, but only until the download status is
  // final: a status that is not queued, downloading, verifying or installing
  // will not move by itself, and a change of it (a new download, an event)
  // starts this watcher again. Without that stop a model whose files are in
  // place but whose runtime cannot load would be polled for ever.
  const runDownloadPoll = (run: WatchRun, s: WorkspaceState) => {
    if (!s.initialStateLoaded || s.initialStateError !== null) return;
    if (!s.modelRuntimeStatus || s.modelRuntimeStatus.available) return;
    let stopInterval: () => void = () => undefined;
    let finished = false;
    const poll = () => {
      if (finished) return;
      ws.api.getModelDownloadStatus().then(
        (status) => {
          if (!run.isCurrent() || !ws.alive) return;
          ws.set((state) => (sameValue(state.modelDownloadStatus, status) ? {} : { modelDownloadStatus: status }));
          if (!run.isCurrent()) return;
          if (!isDownloadActiveStatus(status.status)) {
            finished = true;
            stopInterval();
          }
          if (status.status === 'ready') {
            ws.api.probeModelRuntime().then(
              (runtime) => {
                if (run.isCurrent() && ws.alive) ws.set({ modelRuntimeStatus: runtime });
              },
              () => undefined,
            );
          }
        },
        () => undefined,
      );
    };
    poll();
    if (!finished) stopInterval = run.setInterval(poll, downloadPollMs);
  };

  // Started by the auto-start watcher, so only while the runtime is available.
  const startSemanticIndexing = async (): Promise<void> => {
    if (!ws.alive) return;
    ws.resetEmbeddingSeen();
    ws.set({ embeddingBusy: true });
    let summary: EmbeddingRunSummary;
    try {
      summary = await ws.api.embedMissingAssets();
    } catch (error) {
      if (!ws.alive) return;
      ws.set((state) => ({
        embeddingRun: {
          attempted: 0,
          completed: 0,
          failed: 1,
          skipped: 0,
          modelProfileId: state.selectedDefaultProfileId,
          status: 'error',
          reason: errorText(error),
        },
        indexingSummary: { ...state.indexingSummary, errors: state.indexingSummary.errors + 1 },
        embeddingBusy: false,
      }));
      return;
    }
    if (!ws.alive) return;
    const busy = isEmbeddingBusyStatus(summary.status);
    ws.set({ embeddingRun: summary, embeddingBusy: busy });
    if (busy) return;
    try {
      const initial = await ws.api.getInitialState();
      if (ws.alive) ws.applyLibrary(libraryOf(initial));
    } catch {
      // The next refresh tries again.
    }
    await ws.refreshRecents();
  };

  const applyRuntimeSettings = async (update: Parameters<FlowContext['api']['updateModelRuntime']>[0]) => {
    const settings = await ws.api.updateModelRuntime(update);
    ws.set({
      selectedDefaultProfileId: settings.selectedDefaultProfileId,
      selectedRuntimeProviderId: settings.selectedRuntimeProviderId,
    });
    ws.set({ modelRuntimeStatus: await ws.api.probeModelRuntime() });
  };

  return {
    start() {
      if (ws.deps.insideShell()) void startDownloadOnPageLoad();
      return () => undefined;
    },
    actions: {
      async onRetryModelDownload() {
        autoDownloadFailed = false;
        try {
          const status = await ws.api.startModelDownload();
          ws.set({ modelDownloadStatus: status });
        } catch (error) {
          let runtime: ModelRuntimeStatus | null = ws.state.modelRuntimeStatus;
          if (!runtime) {
            try {
              runtime = await ws.api.probeModelRuntime();
            } catch {
              runtime = null;
            }
          }
          ws.set((state) => {
            const previous = state.modelDownloadStatus;
            return {
              modelDownloadStatus: {
                profileId: runtime?.selectedProfileId ?? state.selectedDefaultProfileId,
                status: 'failed',
                reason: errorText(error),
                manifestUrl: previous?.manifestUrl ?? '',
                modelAssetsDir: runtime?.modelAssetsDir ?? previous?.modelAssetsDir ?? '',
                downloadedBytes: previous?.downloadedBytes ?? 0,
                totalBytes: previous?.totalBytes ?? null,
                filesCompleted: previous?.filesCompleted ?? 0,
                filesTotal: previous?.filesTotal ?? 0,
                currentFile: null,
              },
            };
          });
        }
      },

      onSelectDefaultProfile: (profileId) => applyRuntimeSettings({ selectedDefaultProfileId: profileId }),

      onSelectRuntimeProvider: (providerId) => applyRuntimeSettings({ selectedRuntimeProviderId: providerId }),
    },
    watchers: [
      {
        name: 'autoModelDownload',
        inputs: (s) => [
          s.initialStateError,
          s.initialStateLoaded,
          s.modelDownloadStatus?.status,
          s.modelRuntimeStatus,
          s.modelRuntimeStatus?.available,
        ],
        run: runAutoDownload,
      },
      {
        name: 'downloadPoll',
        inputs: (s) => [
          s.initialStateError,
          s.initialStateLoaded,
          s.modelDownloadStatus?.status,
          s.modelRuntimeStatus !== null,
          s.modelRuntimeStatus?.available,
          s.modelRuntimeStatus?.selectedProfileId,
          s.selectedDefaultProfileId,
          s.selectedRuntimeProviderId,
        ],
        run: runDownloadPoll,
      },
      {
        name: 'embeddingAutoStart',
        inputs: (s) => [
          s.embeddingBusy,
          s.initialStateLoaded,
          s.modelRuntimeStatus?.available,
          s.selectedDefaultProfileId,
          s.selectedRuntimeProviderId,
          s.onboardingOpen,
          anyFolderIndexing(s.folders),
          s.indexingSummary.discovered,
          s.indexingSummary.indexed,
          s.indexingSummary.pending,
        ],
        run: (run, s) => {
          if (!s.initialStateLoaded || s.onboardingOpen || s.embeddingBusy || anyFolderIndexing(s.folders)) return;
          if (s.indexingSummary.pending <= 0 || s.modelRuntimeStatus?.available !== true) return;
          run.setTimeout(() => {
            if (embeddingStartInFlight) return;
            embeddingStartInFlight = true;
            void startSemanticIndexing().finally(() => {
              embeddingStartInFlight = false;
            });
          }, embeddingAutoStartDelayMs);
        },
      },
    ],
  };
}
