// The page's whole client state and its behaviour, with no React in it: the
// start-up sequence, the watchers that keep the state fresh, the folding of
// back-end events, and every action the screens call. React components only
// read the store and call `actions` (see WorkspaceContext.tsx).
import type { Unlisten } from '../api/bridge';
import type { EmbeddingRunSummary, IndexingEvent, LibraryState } from '../api/types';
import type { UpdateInfo } from '../update/updater';
import { appVersion } from '../update/version';
import {
  assetPageSize,
  defaultIndexingSummary,
  defaultProfileId,
  defaultRuntimeProviderId,
  downloadPollMs,
  embeddingAutoStartDelayMs,
  errorListLimit,
  errorRefreshDelayMs,
  eventBatchMs,
  isDownloadActiveStatus,
  isEmbeddingBusyStatus,
  recentAssetViewLimit,
  recentSearchLimit,
  refreshIntervalMs,
  startupTimeoutMs,
} from './constants';
import { defaultDeps, type TimerId, type WorkspaceDeps } from './deps';
import { sameValue, uniqueById } from './equality';
import { createFolderActions, type FolderActions } from './folderActions';
import { builtInModelProfiles, builtInRuntimeProviders, builtInScenarioRoutes } from '../api/catalogue';
import { createInitialWorkspaceState } from './initialState';
import { lastPathSegment, loadRecentSearches, saveRecentSearches } from './recentSearches';
import {
  anyFolderIndexing,
  applyAssetPage,
  applyEmbeddingCounts,
  applyErrorItems,
  applyLibraryState,
  errorText,
  failedDownloadStatus,
  formatFileCountLabel,
  libraryOf,
  selectedFolderCount,
  type EmbeddingSeen,
} from './reducers';
import { createSearchActions, firstPageWatcher, type SearchActions } from './searchFlows';
import { Store, type Patch } from './store';
import type { OnboardingStep, Screen, WorkspaceState } from './types';
import { createUpdateActions, type UpdateActions } from './updateFlow';
import { WatcherSet, type Watcher, type WatchRun } from './watchers';

export interface NavigationActions {
  onScreenChange(screen: Screen): void;
  onGoToLibrary(): void;
  onGoToIndexing(): void;
  // Every add-folders control goes through the wizard.
  onAddFolders(): void;
  onRetryInitialState(): void;
  onIndexingOptionsChange(options: WorkspaceState['indexingOptions']): void;
  onBack(): void;
  onClose(): void;
  onNext(): Promise<void>;
}

export type WorkspaceActions = NavigationActions & SearchActions & FolderActions & UpdateActions;

interface EventBatch {
  scans: Map<string, Extract<IndexingEvent, { type: 'scan_progress' }>>;
  thumbnail: Extract<IndexingEvent, { type: 'thumbnail_progress' }> | null;
  embedding: Extract<IndexingEvent, { type: 'embedding_progress' }> | null;
  jobErrors: number;
}

function emptyBatch(): EventBatch {
  return { scans: new Map(), thumbnail: null, embedding: null, jobErrors: 0 };
}

export class WorkspaceController {
  readonly store: Store<WorkspaceState>;
  readonly deps: WorkspaceDeps;
  readonly actions: WorkspaceActions;

  // Bookkeeping that is never drawn.
  readonly seen: EmbeddingSeen = { completed: 0, failed: 0 };
  navigationToken = 0;
  onboardingAutoOpened = false;
  embeddingStartInFlight = false;
  modelDownloadInFlight = false;
  errorRefreshScheduled = false;
  // Set when an automatic download start failed; only the user's retry clears
  // it. The back end does not know of a start that never reached it, so its
  // own status (say "idle") would otherwise start the download again at once.
  autoDownloadFailed = false;

  private started = false;
  private disposed = false;
  private readonly watchers: WatcherSet<WorkspaceState>;
  private readonly timers = new Set<TimerId>();
  private batch = emptyBatch();
  private flushTimer: TimerId | null = null;
  private eventStop: Unlisten | null = null;
  private dragStop: Unlisten | null = null;
  private unsubscribeStore: (() => void) | null = null;

  constructor(overrides: Partial<WorkspaceDeps> = {}) {
    this.deps = { ...defaultDeps(), ...overrides };
    this.store = new Store(createInitialWorkspaceState(loadRecentSearches(this.deps.storage())));
    this.watchers = new WatcherSet(this.createWatchers(), this.deps.timers, () => this.store.state);
    this.actions = {
      ...this.createNavigationActions(),
      ...createSearchActions(this),
      ...createFolderActions(this),
      ...createUpdateActions(this),
    };
  }

  get state(): WorkspaceState {
    return this.store.state;
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  get alive(): boolean {
    return this.started && !this.disposed;
  }

  get api(): WorkspaceDeps['api'] {
    return this.deps.api;
  }

  set(patch: Patch<WorkspaceState>): void {
    if (this.disposed) return;
    this.store.set(patch);
  }

  // Starts the start-up sequence, the watchers, the event subscription, the
  // drag-and-drop subscription and the update check. Called once.
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.unsubscribeStore = this.store.subscribe(() => this.watchers.evaluate());
    this.subscribeEvents();
    this.subscribeDragDrop();
    this.checkForUpdate();
    this.watchers.evaluate();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.watchers.stop();
    this.unsubscribeStore?.();
    for (const id of this.timers) this.deps.timers.clearTimeout(id);
    this.timers.clear();
    if (this.flushTimer !== null) this.deps.timers.clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.stopQuietly(this.eventStop);
    this.stopQuietly(this.dragStop);
    this.eventStop = null;
    this.dragStop = null;
  }

  private stopQuietly(stop: Unlisten | null): void {
    try {
      stop?.();
    } catch {
      // The channel is gone already.
    }
  }

  // A one-off timer that dies with the workspace.
  later(fn: () => void, ms: number): void {
    if (this.disposed) return;
    const id = this.deps.timers.setTimeout(() => {
      this.timers.delete(id);
      if (!this.disposed) fn();
    }, ms);
    this.timers.add(id);
  }

  // After the screen set now has been drawn: the next animation frame, then a
  // zero-delay timer.
  afterNextDraw(fn: () => void): void {
    this.deps.timers.requestAnimationFrame(() => this.later(fn, 0));
  }

  // ---- shared helpers -------------------------------------------------------

  applyLibrary(library: LibraryState): void {
    this.set((state) => applyLibraryState(state, library));
  }

  // Lists recent searches, recent views and open errors; a failure changes
  // nothing. `isCurrent` lets the caller drop a late answer.
  async refreshRecents(isCurrent: () => boolean = () => true): Promise<void> {
    let answers;
    try {
      answers = await Promise.all([
        this.api.listRecentSearches(recentSearchLimit),
        this.api.listRecentAssetViews(recentAssetViewLimit),
        this.api.listErrors(errorListLimit),
      ]);
    } catch {
      return;
    }
    if (!this.alive || !isCurrent()) return;
    const [searches, views, errors] = answers;
    const texts = searches
      .map((search) =>
        (search.searchType === 'image' && search.referenceImagePath
          ? lastPathSegment(search.referenceImagePath)
          : (search.queryText ?? '')
        ).trim(),
      )
      .filter((text) => text !== '')
      .slice(0, recentSearchLimit);
    const assets = uniqueById(views.map((view) => view.asset)).slice(0, recentAssetViewLimit);
    this.set((state) => {
      const patch: Partial<WorkspaceState> = applyErrorItems(state, errors);
      if (!sameValue(state.recentSearches, texts)) patch.recentSearches = texts;
      if (!sameValue(state.recentAssets, assets)) patch.recentAssets = assets;
      return patch;
    });
  }

  scheduleErrorRefresh(): void {
    if (this.errorRefreshScheduled || this.disposed) return;
    this.errorRefreshScheduled = true;
    this.later(() => {
      this.api.listErrors(errorListLimit).then(
        (items) => {
          this.errorRefreshScheduled = false;
          if (this.alive) this.set((state) => applyErrorItems(state, items));
        },
        () => {
          this.errorRefreshScheduled = false;
        },
      );
    }, errorRefreshDelayMs);
  }

  async reloadLibraryAndErrors(): Promise<void> {
    const [initial, errors] = await Promise.all([this.api.getInitialState(), this.api.listErrors(errorListLimit)]);
    if (!this.alive) return;
    this.set((state) => ({
      ...applyLibraryState(state, libraryOf(initial)),
      ...applyErrorItems(state, errors),
    }));
  }

  async loadFirstListing(): Promise<void> {
    const page = await this.api.listAssets(assetPageSize, 0);
    if (!this.alive) return;
    this.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
  }

  // ---- start-up -------------------------------------------------------------

  private runStartup(run: WatchRun): void {
    this.set({ initialStateError: null, initialStateLoaded: false });
    let settled = false;
    const stopTimer = run.setTimeout(() => {
      if (!settled) this.set({ initialStateError: 'timeout', initialStateLoaded: true });
    }, startupTimeoutMs);
    this.api.getInitialState().then(
      (initial) => {
        if (!run.isCurrent() || !this.alive) return;
        settled = true;
        stopTimer();
        this.set((state) => ({
          initialStateError: null,
          ...applyLibraryState(state, libraryOf(initial)),
          modelProfiles: sameValue(state.modelProfiles, initial.modelProfiles) ? state.modelProfiles : initial.modelProfiles,
          scenarioRoutes: sameValue(state.scenarioRoutes, initial.scenarioRoutes) ? state.scenarioRoutes : initial.scenarioRoutes,
          runtimeProviders: sameValue(state.runtimeProviders, initial.runtimeProviders)
            ? state.runtimeProviders
            : initial.runtimeProviders,
          databaseStatus: sameValue(state.databaseStatus, initial.databaseStatus) ? state.databaseStatus : initial.databaseStatus,
          selectedDefaultProfileId: initial.selectedDefaultProfileId,
          selectedRuntimeProviderId: initial.selectedRuntimeProviderId,
          initialStateLoaded: true,
        }));
        const current = () => run.isCurrent() && this.alive;
        this.api.probeModelRuntime().then(
          (status) => {
            if (current()) this.set({ modelRuntimeStatus: status });
          },
          () => undefined,
        );
        this.api.getModelDownloadStatus().then(
          (status) => {
            if (current()) this.set({ modelDownloadStatus: status });
          },
          () => undefined,
        );
        if (initial.indexingSummary.discovered > 0) {
          this.api.listAssets(assetPageSize, 0).then(
            (page) => {
              if (current()) this.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
            },
            () => undefined,
          );
        }
        void this.refreshRecents(current);
      },
      (error: unknown) => {
        if (!run.isCurrent() || !this.alive) return;
        settled = true;
        stopTimer();
        this.set({
          initialStateError: errorText(error),
          folders: [],
          indexingSummary: { ...defaultIndexingSummary },
          modelProfiles: builtInModelProfiles,
          scenarioRoutes: builtInScenarioRoutes,
          runtimeProviders: builtInRuntimeProviders,
          databaseStatus: null,
          selectedDefaultProfileId: defaultProfileId,
          selectedRuntimeProviderId: defaultRuntimeProviderId,
          initialStateLoaded: true,
        });
      },
    );
  }

  // ---- watchers -------------------------------------------------------------

  private createWatchers(): Watcher<WorkspaceState>[] {
    return [
      {
        name: 'startup',
        inputs: (s) => [s.startupAttempt],
        run: (run) => this.runStartup(run),
      },
      {
        name: 'onboardingAutoOpen',
        inputs: (s) => [s.initialStateLoaded, s.initialStateError, s.onboardingOpen, s.activeScreen, s.folders.length],
        run: (_run, s) => {
          if (this.onboardingAutoOpened) return;
          if (!s.initialStateLoaded || s.initialStateError !== null || s.onboardingOpen) return;
          if (s.activeScreen !== 'home' || s.folders.length !== 0) return;
          this.onboardingAutoOpened = true;
          this.set({ onboardingOpen: true, onboardingStep: 1 });
        },
      },
      {
        name: 'saveRecentSearches',
        inputs: (s) => [s.recentSearches],
        run: (_run, s) => saveRecentSearches(this.deps.storage(), s.recentSearches),
      },
      {
        name: 'updateActionReset',
        inputs: (s) => [s.updateInfo?.latestVersion, s.updateInfo?.source],
        run: () => this.set({ updateAction: { phase: 'idle' } }),
      },
      {
        name: 'autoModelDownload',
        inputs: (s) => [
          s.initialStateError,
          s.initialStateLoaded,
          s.modelDownloadStatus?.status,
          s.modelRuntimeStatus,
          s.modelRuntimeStatus?.available,
        ],
        run: (run, s) => this.runAutoDownload(run, s),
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
        run: (run, s) => this.runDownloadPoll(run, s),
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
            if (this.embeddingStartInFlight) return;
            this.embeddingStartInFlight = true;
            void this.startSemanticIndexing().finally(() => {
              this.embeddingStartInFlight = false;
            });
          }, embeddingAutoStartDelayMs);
        },
      },
      {
        name: 'backgroundRefresh',
        inputs: (s) => [
          s.embeddingBusy,
          s.errorItems.length,
          s.initialStateLoaded,
          anyFolderIndexing(s.folders),
          s.onboardingOpen,
          s.indexingSummary.errors,
          s.indexingSummary.pending,
        ],
        run: (run, s) => this.runBackgroundRefresh(run, s),
      },
      firstPageWatcher(this),
    ];
  }

  private runAutoDownload(run: WatchRun, s: WorkspaceState): void {
    const runtime = s.modelRuntimeStatus;
    if (!s.initialStateLoaded || s.initialStateError !== null || !runtime) return;
    if (runtime.available || runtime.status !== 'model_files_missing') return;
    // Until the download status is known a "failed" one cannot be told apart.
    if (!s.modelDownloadStatus || this.autoDownloadFailed) return;
    const word = s.modelDownloadStatus.status;
    if (isDownloadActiveStatus(word) || word === 'failed' || this.modelDownloadInFlight) return;
    this.modelDownloadInFlight = true;
    this.api.startModelDownload().then(
      (status) => {
        this.modelDownloadInFlight = false;
        if (run.isCurrent() && this.alive) this.set({ modelDownloadStatus: status });
      },
      (error: unknown) => {
        this.modelDownloadInFlight = false;
        this.autoDownloadFailed = true;
        if (!run.isCurrent() || !this.alive) return;
        this.set((state) => ({
          modelDownloadStatus: failedDownloadStatus(state.modelDownloadStatus, runtime.selectedProfileId, runtime.modelAssetsDir, error),
        }));
      },
    );
  }

  // Polls while the model is unavailable, but only until the download status is
  // final: a status that is not queued, downloading, verifying or installing
  // will not move by itself, and a change of it (a new download, an event)
  // starts this watcher again. Without that stop a model whose files are in
  // place but whose runtime cannot load would be polled for ever.
  private runDownloadPoll(run: WatchRun, s: WorkspaceState): void {
    if (!s.initialStateLoaded || s.initialStateError !== null) return;
    if (!s.modelRuntimeStatus || s.modelRuntimeStatus.available) return;
    let stopInterval: () => void = () => undefined;
    let finished = false;
    const poll = () => {
      if (finished) return;
      this.api.getModelDownloadStatus().then(
        (status) => {
          if (!run.isCurrent() || !this.alive) return;
          this.set((state) => (sameValue(state.modelDownloadStatus, status) ? {} : { modelDownloadStatus: status }));
          if (!run.isCurrent()) return;
          if (!isDownloadActiveStatus(status.status)) {
            finished = true;
            stopInterval();
          }
          if (status.status === 'ready') {
            this.api.probeModelRuntime().then(
              (runtime) => {
                if (run.isCurrent() && this.alive) this.set({ modelRuntimeStatus: runtime });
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
  }

  private runBackgroundRefresh(run: WatchRun, s: WorkspaceState): void {
    if (!s.initialStateLoaded || s.onboardingOpen || anyFolderIndexing(s.folders)) return;
    const work = s.embeddingBusy || s.indexingSummary.pending > 0 || s.indexingSummary.errors > 0 || s.errorItems.length > 0;
    if (!work) return;
    const refresh = () => {
      if (!this.deps.visibility.isVisible()) return;
      Promise.all([this.api.getInitialState(), this.api.listErrors(errorListLimit)]).then(
        ([initial, errors]) => {
          if (!run.isCurrent() || !this.alive) return;
          this.set((state) => ({ ...applyLibraryState(state, libraryOf(initial)), ...applyErrorItems(state, errors) }));
        },
        () => undefined,
      );
    };
    refresh();
    run.setInterval(refresh, refreshIntervalMs);
    run.onCleanup(this.deps.visibility.onVisible(() => {
      if (run.isCurrent()) refresh();
    }));
  }

  // Started by the auto-start watcher, so only while the runtime is available.
  async startSemanticIndexing(): Promise<void> {
    if (!this.alive) return;
    this.seen.completed = 0;
    this.seen.failed = 0;
    this.set({ embeddingBusy: true });
    let summary: EmbeddingRunSummary;
    try {
      summary = await this.api.embedMissingAssets();
    } catch (error) {
      if (!this.alive) return;
      this.set((state) => ({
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
    if (!this.alive) return;
    const busy = isEmbeddingBusyStatus(summary.status);
    this.set({ embeddingRun: summary, embeddingBusy: busy });
    if (busy) return;
    try {
      const initial = await this.api.getInitialState();
      if (this.alive) this.applyLibrary(libraryOf(initial));
    } catch {
      // The next refresh tries again.
    }
    await this.refreshRecents();
  }

  // ---- events ---------------------------------------------------------------

  private subscribeEvents(): void {
    this.deps.subscribeEvents((event) => this.handleEvent(event)).then(
      (stop) => {
        if (this.disposed) this.stopQuietly(stop);
        else this.eventStop = stop;
      },
      () => undefined,
    );
  }

  private subscribeDragDrop(): void {
    if (!this.deps.insideShell()) return;
    let subscription: Promise<Unlisten>;
    try {
      subscription = this.deps.subscribeDragDrop((event) => this.actions.handleWindowDrag(event));
    } catch {
      return;
    }
    subscription.then(
      (stop) => {
        if (this.disposed) this.stopQuietly(stop);
        else this.dragStop = stop;
      },
      () => {
        if (this.alive) this.set({ imageDropActive: false });
      },
    );
  }

  private checkForUpdate(): void {
    this.deps.checkForUpdate(appVersion).then(
      (info: UpdateInfo | null) => {
        if (this.alive) this.set({ updateInfo: info });
      },
      () => undefined,
    );
  }

  handleEvent(event: IndexingEvent): void {
    if (!this.alive) return;
    switch (event.type) {
      case 'scan_progress':
        this.batch.scans.set(event.libraryId, event);
        this.scheduleFlush();
        return;
      case 'thumbnail_progress':
        this.batch.thumbnail = event;
        this.scheduleFlush();
        return;
      case 'embedding_progress':
        this.batch.embedding = event;
        this.scheduleFlush();
        return;
      case 'job_error':
        this.batch.jobErrors += 1;
        this.scheduleFlush();
        return;
      case 'model_download_progress':
        this.set({ modelDownloadStatus: event.status });
        if (event.status.status === 'ready') {
          this.api.probeModelRuntime().then(
            (runtime) => {
              if (this.alive) this.set({ modelRuntimeStatus: runtime });
            },
            () => undefined,
          );
        }
        return;
      default:
        break;
    }
    this.flush();
    switch (event.type) {
      case 'scan_completed':
        this.applyLibrary({ sourceFolders: event.sourceFolders, indexingSummary: event.indexingSummary });
        this.set({ imageSearchPath: null });
        void this.followScanCompleted();
        return;
      case 'scan_status_changed':
        this.set((state) => {
          const folders = state.folders.some((f) => f.status === 'indexing' || f.status === 'paused')
            ? state.folders.map((f) =>
                f.status === 'indexing' || f.status === 'paused' ? { ...f, status: event.status } : f,
              )
            : state.folders;
          return {
            folders: sameValue(folders, state.folders) ? state.folders : folders,
            indexingSummary:
              state.indexingSummary.isPaused === event.isPaused
                ? state.indexingSummary
                : { ...state.indexingSummary, isPaused: event.isPaused },
          };
        });
        return;
      case 'embedding_status_changed':
        this.set((state) => ({
          embeddingRun: {
            attempted: state.embeddingRun?.attempted ?? 0,
            completed: state.embeddingRun?.completed ?? 0,
            failed: state.embeddingRun?.failed ?? 0,
            skipped: state.embeddingRun?.skipped ?? 0,
            modelProfileId: state.embeddingRun?.modelProfileId ?? null,
            status: event.status,
            reason: null,
          },
          embeddingBusy: isEmbeddingBusyStatus(event.status),
        }));
        return;
      case 'embedding_completed':
        this.set((state) => ({
          embeddingRun: event.summary,
          embeddingBusy: false,
          indexingSummary: applyEmbeddingCounts(state.indexingSummary, this.seen, event.summary.completed, event.summary.failed),
        }));
        void this.followEmbeddingCompleted();
        return;
      default:
        return;
    }
  }

  private async followScanCompleted(): Promise<void> {
    try {
      const page = await this.api.listAssets(assetPageSize, 0);
      await this.refreshRecents();
      if (this.alive) this.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
    } catch {
      // The next refresh or event brings the list.
    }
  }

  private async followEmbeddingCompleted(): Promise<void> {
    try {
      const initial = await this.api.getInitialState();
      const runtime = await this.api.probeModelRuntime();
      if (!this.alive) return;
      this.applyLibrary(libraryOf(initial));
      void this.refreshRecents();
      this.set({ modelRuntimeStatus: runtime, imageSearchPath: null });
      await this.loadFirstListing();
    } catch {
      // The next refresh tries again.
    }
  }

  private scheduleFlush(): void {
    if (this.flushTimer !== null) return;
    this.flushTimer = this.deps.timers.setTimeout(() => this.flush(), eventBatchMs);
  }

  // Applies the folded events in one state change.
  flush(): void {
    if (this.flushTimer !== null) {
      this.deps.timers.clearTimeout(this.flushTimer);
      this.flushTimer = null;
    }
    const batch = this.batch;
    this.batch = emptyBatch();
    if (!this.alive) return;
    let refreshErrors = false;
    this.set((state) => {
      const patch: Partial<WorkspaceState> = {};
      let summary = state.indexingSummary;
      if (batch.scans.size > 0) {
        let maxTotal = 0;
        for (const event of batch.scans.values()) maxTotal = Math.max(maxTotal, event.totalDiscovered);
        let foldersChanged = false;
        const folders = state.folders.map((folder) => {
          const event = batch.scans.get(folder.id);
          if (!event) return folder;
          foldersChanged = true;
          const discovered = Math.max(folder.discovered, event.discovered);
          return { ...folder, discovered, sizeLabel: formatFileCountLabel(discovered), status: 'indexing' };
        });
        if (foldersChanged && !sameValue(folders, state.folders)) patch.folders = folders;
        summary = {
          ...summary,
          discovered: Math.max(summary.discovered, maxTotal),
          pending: Math.max(summary.pending, Math.max(maxTotal - summary.indexed - summary.errors, 0)),
          isPaused: false,
        };
      }
      if (batch.thumbnail) {
        summary = {
          ...summary,
          thumbnails: Math.max(summary.thumbnails, batch.thumbnail.completed),
          errors: Math.max(summary.errors, batch.thumbnail.failed),
        };
        if (batch.thumbnail.failed > 0) refreshErrors = true;
      }
      if (batch.embedding) {
        const event = batch.embedding;
        const failedBefore = this.seen.failed;
        summary = applyEmbeddingCounts(summary, this.seen, event.completed, event.failed);
        patch.embeddingRun = {
          attempted: event.attempted,
          completed: event.completed,
          failed: event.failed,
          skipped: event.skipped,
          modelProfileId: event.modelProfileId ?? null,
          status: 'running',
          reason: null,
        };
        if (sameValue(patch.embeddingRun, state.embeddingRun)) delete patch.embeddingRun;
        patch.embeddingBusy = true;
        if (event.failed > failedBefore) refreshErrors = true;
      }
      if (batch.jobErrors > 0) {
        summary = { ...summary, errors: summary.errors + batch.jobErrors };
        refreshErrors = true;
      }
      if (!sameValue(summary, state.indexingSummary)) patch.indexingSummary = summary;
      return patch;
    });
    if (refreshErrors) this.scheduleErrorRefresh();
  }

  // ---- navigation and wizard ------------------------------------------------

  private createNavigationActions(): NavigationActions {
    return {
      onScreenChange: (screen) => this.set({ activeScreen: screen }),
      onGoToLibrary: () => this.set({ activeScreen: 'library' }),
      onGoToIndexing: () => this.set({ activeScreen: 'settings' }),
      onAddFolders: () => this.set({ newLibraryIds: [], onboardingStep: 1, onboardingOpen: true }),
      onRetryInitialState: () =>
        this.set((state) => ({
          initialStateError: null,
          initialStateLoaded: false,
          startupAttempt: state.startupAttempt + 1,
        })),
      onIndexingOptionsChange: (options) => this.set({ indexingOptions: options }),
      onBack: () => this.set((state) => ({ onboardingStep: Math.max(1, state.onboardingStep - 1) as OnboardingStep })),
      onClose: () => this.set({ onboardingOpen: false }),
      onNext: async () => {
        const state = this.state;
        const count = selectedFolderCount(state.folders);
        if (state.onboardingStep === 1 && count === 0) {
          await this.actions.onAddFolder();
          return;
        }
        if (state.onboardingStep < 3) {
          this.set({ onboardingStep: (state.onboardingStep + 1) as OnboardingStep });
          return;
        }
        if (count !== 0) await this.actions.finishOnboarding();
      },
    };
  }
}
