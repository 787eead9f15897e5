// The background refresh: while work is pending, errors are open or an
// embedding run is busy, the library and the error list are fetched again at
// once (when work appears), every 8 s while the window is visible, and on
// becoming visible again.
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
        // Whether there is work, not how much: the counts move with every
        // batch of progress reports, and a refresh at each move replaced the
        // reports by the library's stored figures (a run stores its results
        // 8 at a time) and read the whole summary several times a second.
        inputs: (s) => [
          s.embeddingBusy,
          s.errorItems.length > 0,
          s.initialStateLoaded,
          anyFolderIndexing(s.folders),
          s.onboardingOpen,
          s.indexingSummary.errors > 0,
          s.indexingSummary.pending > 0,
        ],
        run: runBackgroundRefresh,
      },
    ],
  };
}
