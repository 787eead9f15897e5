// The background refresh: while work is pending, errors are open or an
// embedding run is busy, the library and the error list are fetched again at
// once, every 8 s while the window is visible, and on becoming visible again.
import { errorListLimit, refreshIntervalMs } from '../constants';
import { anyFolderIndexing, applyErrorItems, applyLibraryState, libraryOf } from '../reducers';
import type { WorkspaceState } from '../types';
import type { WatchRun } from '../watchers';
import type { Flow, FlowContext } from './context';

export function createRefreshFlow(ws: FlowContext): Flow {
  const runBackgroundRefresh = (run: WatchRun, s: WorkspaceState) => {
    if (!s.initialStateLoaded || s.onboardingOpen || anyFolderIndexing(s.folders)) return;
    const work = s.embeddingBusy || s.indexingSummary.pending > 0 || s.indexingSummary.errors > 0 || s.errorItems.length > 0;
    if (!work) return;
    const refresh = () => {
      if (!ws.deps.visibility.isVisible()) return;
      Promise.all([ws.api.getInitialState(), ws.api.listErrors(errorListLimit)]).then(
        ([initial, errors]) => {
          if (!run.isCurrent() || !ws.alive) return;
          ws.set((state) => ({ ...applyLibraryState(state, libraryOf(initial)), ...applyErrorItems(state, errors) }));
        },
        () => undefined,
      );
    };
    refresh();
    run.setInterval(refresh, refreshIntervalMs);
    run.onCleanup(
      ws.deps.visibility.onVisible(() => {
        if (run.isCurrent()) refresh();
      }),
    );
  };

  return {
    actions: {},
    watchers: [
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
        run: runBackgroundRefresh,
      },
    ],
  };
}
