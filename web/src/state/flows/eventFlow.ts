// Folding the back end's events into the state. Progress reports arrive in
// bursts, so scan, thumbnail and embedding progress and job errors are held for
// one short batch and applied in one state change; a download report is applied
// at once; any other event applies the held batch first, then itself.
import type { Unlisten } from '../../api/bridge';
import type { IndexingEvent } from '../../api/types';
import type { TimerId } from '../deps';
import { assetPageSize, eventBatchMs, isEmbeddingBusyStatus } from '../constants';
import { sameValue } from '../equality';
import { applyAssetPage, applyEmbeddingCounts, formatFileCountLabel, libraryOf } from '../reducers';
import type { WorkspaceState } from '../types';
import { stopQuietly, type Flow, type FlowContext } from './context';

interface EventBatch {
  scans: Map<string, Extract<IndexingEvent, { type: 'scan_progress' }>>;
  thumbnail: Extract<IndexingEvent, { type: 'thumbnail_progress' }> | null;
  embedding: Extract<IndexingEvent, { type: 'embedding_progress' }> | null;
  jobErrors: number;
}

function emptyBatch(): EventBatch {
  return { scans: new Map(), thumbnail: null, embedding: null, jobErrors: 0 };
}

export interface EventFlow extends Flow {
  handleEvent(event: IndexingEvent): void;
}

// What the running thumbnail stage's figures add to: its counters start at 0
// in every stage, while the summary counts the whole library. Every stage ends
// with a scan_completed, so the first report after one starts a stage.
interface ThumbnailStageBase {
  thumbnails: number;
  errors: number;
}

export function createEventFlow(ws: FlowContext): EventFlow {
  let batch = emptyBatch();
  let flushTimer: TimerId | null = null;
  let thumbnailStage: ThumbnailStageBase | null = null;
  // The most files each library not (yet) among the folders reported in the
  // scan now running; a listed folder keeps its own count.
  const unlistedScanned = new Map<string, number>();

  const scheduleFlush = () => {
    if (flushTimer !== null) return;
    flushTimer = ws.deps.timers.setTimeout(flush, eventBatchMs);
  };

  const cancelFlush = () => {
    if (flushTimer !== null) ws.deps.timers.clearTimeout(flushTimer);
    flushTimer = null;
  };

  // Applies the folded events in one state change.
  function flush(): void {
    cancelFlush();
    const held = batch;
    batch = emptyBatch();
    if (!ws.alive) return;
    let refreshErrors = false;
    ws.set((state) => {
      const patch: Partial<WorkspaceState> = {};
      let summary = state.indexingSummary;
      if (held.scans.size > 0) {
        // A pass counts the files of the libraries it scans (its total leaves
        // out the libraries it does not), and a rescan finds again the files
        // the summary already holds: what the summary gains is each library's
        // files beyond what it held, each of them waiting to be indexed.
        let found = 0;
        const listed = new Set<string>();
        let foldersChanged = false;
        const folders = state.folders.map((folder) => {
          const event = held.scans.get(folder.id);
          if (!event) return folder;
          listed.add(folder.id);
          foldersChanged = true;
          found += Math.max(0, event.discovered - folder.discovered);
          const discovered = Math.max(folder.discovered, event.discovered);
          return { ...folder, discovered, sizeLabel: formatFileCountLabel(discovered), status: 'indexing' };
        });
        for (const [libraryId, event] of held.scans) {
          if (listed.has(libraryId)) continue;
          const before = unlistedScanned.get(libraryId) ?? 0;
          found += Math.max(0, event.discovered - before);
          unlistedScanned.set(libraryId, Math.max(before, event.discovered));
        }
        if (foldersChanged && !sameValue(folders, state.folders)) patch.folders = folders;
        summary = {
          ...summary,
          discovered: summary.discovered + found,
          pending: summary.pending + found,
          isPaused: false,
        };
      }
      if (held.thumbnail) {
        const { completed, failed } = held.thumbnail;
        thumbnailStage ??= { thumbnails: summary.thumbnails, errors: summary.errors };
        summary = {
          ...summary,
          thumbnails: Math.max(summary.thumbnails, thumbnailStage.thumbnails + completed),
          errors: Math.max(summary.errors, thumbnailStage.errors + failed),
        };
        if (failed > 0) refreshErrors = true;
      }
      if (held.embedding) {
        const event = held.embedding;
        const failedBefore = ws.seen.failed;
        summary = applyEmbeddingCounts(summary, ws.seen, event.completed, event.failed);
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
      if (held.jobErrors > 0) {
        summary = { ...summary, errors: summary.errors + held.jobErrors };
        refreshErrors = true;
      }
      if (!sameValue(summary, state.indexingSummary)) patch.indexingSummary = summary;
      return patch;
    });
    if (refreshErrors) ws.scheduleErrorRefresh();
  }

  // Scans and runs end in the background, often while the user reads the
  // results of a text search; the plain listing would replace those results
  // under a search box that still shows the query. A shown text search is run
  // again instead, so it reflects what the scan or run changed.
  const textSearchShown = () => ws.state.committedQuery.trim() !== '';

  // A list the user has paged beyond its first page stays as it is: putting
  // the first page back would pull the grid out from under them while they
  // browse (a long embedding run completes every few thousand images).
  const pagedBeyondFirst = () => ws.state.assets.length > assetPageSize;

  const refreshShownList = async (beforeApply: () => Promise<void> = async () => undefined) => {
    if (pagedBeyondFirst()) {
      await beforeApply();
      return;
    }
    if (textSearchShown()) {
      ws.set((state) => ({ searchRequestId: state.searchRequestId + 1 }));
      await beforeApply();
      return;
    }
    const page = await ws.api.listAssets(assetPageSize, 0);
    await beforeApply();
    if (ws.alive && !textSearchShown() && !pagedBeyondFirst()) ws.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
  };

  const followScanCompleted = async () => {
    try {
      await refreshShownList(() => ws.refreshRecents());
    } catch {
      // The next refresh or event brings the list.
    }
  };

  const followEmbeddingCompleted = async () => {
    try {
      const initial = await ws.api.getInitialState();
      const runtime = await ws.api.probeModelRuntime();
      if (!ws.alive) return;
      ws.applyLibrary(libraryOf(initial));
      void ws.refreshRecents();
      ws.set({ modelRuntimeStatus: runtime, imageSearchPath: null });
      await refreshShownList();
    } catch {
      // The next refresh tries again.
    }
  };

  const handleEvent = (event: IndexingEvent): void => {
    if (!ws.alive) return;
    switch (event.type) {
      case 'scan_progress':
        batch.scans.set(event.libraryId, event);
        scheduleFlush();
        return;
      case 'thumbnail_progress':
        batch.thumbnail = event;
        scheduleFlush();
        return;
      case 'embedding_progress':
        batch.embedding = event;
        scheduleFlush();
        return;
      case 'job_error':
        batch.jobErrors += 1;
        scheduleFlush();
        return;
      case 'model_download_progress':
        ws.set({ modelDownloadStatus: event.status });
        if (event.status.status === 'ready') {
          ws.api.probeModelRuntime().then(
            (runtime) => {
              if (ws.alive) ws.set({ modelRuntimeStatus: runtime });
            },
            () => undefined,
          );
        }
        return;
      default:
        break;
    }
    flush();
    switch (event.type) {
      case 'scan_completed':
        // Sent at the end of a scan pass and of every thumbnail stage: the
        // next stage's counters start again, and the folders are current.
        thumbnailStage = null;
        unlistedScanned.clear();
        ws.applyLibrary({ sourceFolders: event.sourceFolders, indexingSummary: event.indexingSummary });
        ws.set({ imageSearchPath: null });
        void followScanCompleted();
        return;
      case 'scan_status_changed':
        ws.set((state) => {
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
        ws.set((state) => ({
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
        ws.set((state) => ({
          embeddingRun: event.summary,
          embeddingBusy: false,
          indexingSummary: applyEmbeddingCounts(state.indexingSummary, ws.seen, event.summary.completed, event.summary.failed),
        }));
        void followEmbeddingCompleted();
        return;
      default:
        return;
    }
  };

  return {
    actions: {},
    handleEvent,
    start() {
      let stopped = false;
      let unlisten: Unlisten | null = null;
      ws.deps.subscribeEvents(handleEvent).then(
        (stop) => {
          if (stopped) stopQuietly(stop);
          else unlisten = stop;
        },
        () => undefined,
      );
      return () => {
        stopped = true;
        cancelFlush();
        stopQuietly(unlisten);
        unlisten = null;
      };
    },
  };
}
