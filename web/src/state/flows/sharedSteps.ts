// The steps several flows share: applying a library answer, the recent lists,
// the delayed error-list fetch, and the reloads after a change.
import { errorListLimit, errorRefreshDelayMs, recentAssetViewLimit, recentSearchLimit } from '../constants';
import { sameValue, uniqueById } from '../equality';
import { lastPathSegment } from '../recentSearches';
import { applyErrorItems, applyLibraryState, libraryOf } from '../reducers';
import type { WorkspaceState } from '../types';
import type { FlowCore, SharedSteps } from './context';

export function createSharedSteps(ws: FlowCore): SharedSteps {
  let errorRefreshScheduled = false;

  return {
    applyLibrary(library) {
      ws.set((state) => applyLibraryState(state, library));
    },

    resetEmbeddingSeen() {
      ws.seen.completed = 0;
      ws.seen.failed = 0;
    },

    async refreshRecents(isCurrent = () => true) {
      let answers;
      try {
        answers = await Promise.all([
          ws.api.listRecentSearches(recentSearchLimit),
          ws.api.listRecentAssetViews(recentAssetViewLimit),
          ws.api.listErrors(errorListLimit),
        ]);
      } catch {
        return;
      }
      if (!ws.alive || !isCurrent()) return;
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
      ws.set((state) => {
        const patch: Partial<WorkspaceState> = applyErrorItems(state, errors);
        if (!sameValue(state.recentSearches, texts)) patch.recentSearches = texts;
        if (!sameValue(state.recentAssets, assets)) patch.recentAssets = assets;
        return patch;
      });
    },

    scheduleErrorRefresh() {
      if (errorRefreshScheduled || !ws.alive) return;
      errorRefreshScheduled = true;
      ws.later(() => {
        ws.api.listErrors(errorListLimit).then(
          (items) => {
            errorRefreshScheduled = false;
            if (ws.alive) ws.set((state) => applyErrorItems(state, items));
          },
          () => {
            errorRefreshScheduled = false;
          },
        );
      }, errorRefreshDelayMs);
    },

    async reloadLibraryAndErrors() {
      const [initial, errors] = await Promise.all([ws.api.getInitialState(), ws.api.listErrors(errorListLimit)]);
      if (!ws.alive) return;
      ws.set((state) => ({
        ...applyLibraryState(state, libraryOf(initial)),
        ...applyErrorItems(state, errors),
      }));
    },
  };
}
