// Text search (keyword page first, semantic hits appended while the query is
// still current), paging, image search by chooser or drop, asset selection and
// the recent searches.
import type { Unlisten } from '../../api/bridge';
import { hasImageExtension } from '../../api/imageFiles';
import type { DragDropEvent } from '../../api/shell';
import type { AssetResult } from '../../api/types';
import { assetPageSize } from '../constants';
import { mergeAssetsById, applyAssetPage, markRanked, mergeRankedHits, rememberAssetView } from '../reducers';
import { rememberSearch, saveRecentSearches } from '../recentSearches';
import type { WorkspaceState } from '../types';
import type { Watcher } from '../watchers';
import { stopQuietly, type Flow, type FlowContext } from './context';

export interface SearchActions {
  // Library search bar, after its typing pause; the text as typed.
  onQueryChange(text: string): void;
  // Home screen search: shows the library and searches there.
  onSearch(text: string): void;
  // Library image button.
  onImageSearch(): Promise<void>;
  // Home image button.
  onHomeImageSearch(): Promise<void>;
  // A file dropped on the library's search bar.
  onImageDrop(path: string): Promise<void>;
  onClearImageSearch(): void;
  onLoadMoreAssets(): Promise<void>;
  onSelectAsset(assetId: string): void;
  onCloseInspector(): void;
  // The inspector's buttons; they raise the back end's failure to the drawer.
  onRevealAsset(assetId: string): Promise<unknown>;
  onCopyAssetPath(assetId: string, knownPath: string): Promise<string>;
  // The window's file drag-and-drop notifications (inside the shell only).
  handleWindowDrag(event: DragDropEvent): void;
  runImageSearch(path: string): Promise<void>;
}

function referenceKey(path: string): string {
  return path.replace(/\\/g, '/').toLocaleLowerCase();
}

// The reference image's own asset first, then by score, file name and id.
export function orderImageSearchResults(results: readonly AssetResult[], referencePath: string): AssetResult[] {
  const reference = referenceKey(referencePath);
  return [...results].sort((a, b) => {
    const aSelf = referenceKey(a.path) === reference;
    const bSelf = referenceKey(b.path) === reference;
    if (aSelf !== bSelf) return aSelf ? -1 : 1;
    const byScore = (b.matchScore ?? 0) - (a.matchScore ?? 0);
    if (byScore !== 0) return byScore;
    const byName = a.fileName.localeCompare(b.fileName);
    if (byName !== 0) return byName;
    return a.id.localeCompare(b.id);
  });
}

// Whether an image search answer is a similarity ranking. Without a usable
// model or stored vectors the back end answers the newest assets instead,
// every one with a score of 0; a ranking carries cosine scores.
export function isSimilarityAnswer(results: readonly AssetResult[]): boolean {
  return results.some((result) => typeof result.matchScore === 'number' && Number.isFinite(result.matchScore) && result.matchScore !== 0);
}

// Runs the first page whenever the committed query, the request id, the image
// search or the discovered count changes; a newer run voids an older one.
// A change of the discovered count alone (a scan finding files) leaves a list
// the user has paged beyond its first page alone: putting the first page back
// would pull the grid out from under them at every piece of a scan.
function firstPageWatcher(ws: FlowContext): Watcher<WorkspaceState> {
  // The search the last first page was asked for, and whether it has wholly
  // answered (its meaning phase included, which a new run would void).
  let lastSearch: readonly unknown[] | null = null;
  let lastAnswered = false;
  return {
    name: 'firstPage',
    inputs: (s) => [s.committedQuery, s.searchRequestId, s.imageSearchPath, s.indexingSummary.discovered],
    run: (run, s) => {
      const search = [s.committedQuery, s.searchRequestId, s.imageSearchPath];
      const sameSearch = lastSearch !== null && search.every((value, i) => Object.is(value, lastSearch![i]));
      if (s.imageSearchPath !== null) {
        lastSearch = search;
        lastAnswered = true;
        return;
      }
      if (s.indexingSummary.discovered > 0 && sameSearch && lastAnswered && s.assets.length > assetPageSize) return;
      lastSearch = search;
      lastAnswered = false;
      if (s.indexingSummary.discovered === 0) {
        ws.set((state) => ({
          assets: state.assets.length === 0 ? state.assets : [],
          hasMoreAssets: false,
          isLoadingMore: false,
          isSearching: false,
        }));
        return;
      }
      ws.set({ isSearching: true });
      const q = s.committedQuery.trim();
      const id = s.searchRequestId;
      const api = ws.api;
      const current = () => run.isCurrent() && ws.alive;
      const first = q !== '' ? api.searchText(q, assetPageSize, 0, id, 'lexical') : api.listAssets(assetPageSize, 0);
      first.then(
        (page) => {
          if (!current()) return;
          // An empty keyword page is not the answer yet: the meaning search
          // may still fill the list, and until it does the screen shows the
          // search running rather than an empty library.
          const awaitMeaning = q !== '' && page.length === 0;
          ws.set((state) => ({ ...applyAssetPage(state, page, page.length === assetPageSize), isSearching: awaitMeaning }));
          if (q === '') {
            lastAnswered = true;
            return;
          }
          const stillAsked = () => {
            const state = ws.state;
            return current() && state.committedQuery.trim() === q && state.searchRequestId === id;
          };
          api
            .searchText(q, assetPageSize, 0, id, 'semanticOnly')
            .then(
              (hits) => {
                if (stillAsked()) ws.set((latest) => ({ assets: mergeRankedHits(latest.assets, hits) }));
              },
              () => undefined,
            )
            .finally(() => {
              if (current()) lastAnswered = true;
              if (awaitMeaning && stillAsked()) ws.set({ isSearching: false });
            });
          api
            .recordRecentSearch({ queryText: q, searchType: 'text', resultCount: page.length })
            .then(() => ws.refreshRecents())
            .catch(() => undefined);
        },
        () => {
          if (current()) ws.set({ isSearching: false });
        },
      );
    },
  };
}

export function createSearchFlow(ws: FlowContext): Flow<SearchActions> {
  let imageSearchRun = 0;
  // Moving to the library draws it before its search starts; a newer move
  // voids the search an older one queued.
  let navigationToken = 0;

  const remember = (text: string) => ws.set((state) => ({ recentSearches: rememberSearch(state.recentSearches, text) }));

  // What a list shown was found by: a failed image search gives it back, so
  // the reference chip and the search bar never name a search the list does
  // not come from.
  type ListMode = Pick<WorkspaceState, 'imageSearchPath' | 'query' | 'committedQuery'>;
  const currentMode = (): ListMode => {
    const { imageSearchPath, query, committedQuery } = ws.state;
    return { imageSearchPath, query, committedQuery };
  };

  const searchImageFrom = async (path: string, previous: ListMode): Promise<void> => {
    const runId = ++imageSearchRun;
    ws.set({
      selectedAssetId: null,
      query: '',
      committedQuery: '',
      imageSearchPath: path,
      isLoadingMore: false,
      isSearching: true,
    });
    const current = () => ws.alive && runId === imageSearchRun && ws.state.imageSearchPath === path;
    try {
      const answer = await ws.api.searchImage(path, assetPageSize);
      const results = orderImageSearchResults(isSimilarityAnswer(answer) ? markRanked(answer) : answer, path);
      if (!current()) return;
      ws.set((state) => applyAssetPage(state, results, false));
      ws.api
        .recordRecentSearch({ referenceImagePath: path, searchType: 'image', resultCount: results.length })
        .then(() => ws.refreshRecents())
        .catch(() => undefined);
    } catch {
      // The list stays as it was, and so does what it was found by.
      if (current()) ws.set(previous);
    } finally {
      if (runId === imageSearchRun) ws.set({ isSearching: false });
    }
  };

  const runImageSearch = (path: string): Promise<void> => {
    if (!hasImageExtension(path)) return Promise.resolve();
    return searchImageFrom(path, currentMode());
  };

  const showLibraryAndSearchImage = (path: string) => {
    if (!hasImageExtension(path)) return Promise.resolve();
    ws.set({ activeScreen: 'library' });
    return runImageSearch(path);
  };

  const actions: SearchActions = {
    runImageSearch,

    onQueryChange(text) {
      ws.set((state) => ({
        selectedAssetId: null,
        imageSearchPath: null,
        query: text,
        committedQuery: text,
        searchRequestId: state.searchRequestId + 1,
        isSearching: true,
      }));
      remember(text);
    },

    onSearch(raw) {
      const text = raw.trim();
      const token = ++navigationToken;
      ws.set(() => ({
        activeScreen: 'library',
        selectedAssetId: null,
        imageSearchPath: null,
        isLoadingMore: false,
        query: text,
        ...(text !== '' ? { assets: [], hasMoreAssets: false, isSearching: true } : {}),
      }));
      remember(text);
      ws.afterNextDraw(() => {
        if (navigationToken !== token) return;
        ws.set((state) => ({ committedQuery: text, searchRequestId: state.searchRequestId + 1 }));
      });
    },

    async onImageSearch() {
      const path = await ws.api.openImageSearchDialog();
      if (path && ws.alive) await runImageSearch(path);
    },

    async onHomeImageSearch() {
      const path = await ws.api.openImageSearchDialog();
      if (!path || !ws.alive || !hasImageExtension(path)) return;
      const token = ++navigationToken;
      // The library's list is emptied for this search: should it fail, the
      // plain listing is shown rather than a reference over nothing.
      const plainListing: ListMode = { imageSearchPath: null, query: '', committedQuery: '' };
      ws.set({
        activeScreen: 'library',
        selectedAssetId: null,
        query: '',
        committedQuery: '',
        imageSearchPath: path,
        isLoadingMore: false,
        assets: [],
        hasMoreAssets: false,
        isSearching: true,
      });
      await new Promise<void>((resolve) => {
        ws.afterNextDraw(() => {
          if (navigationToken !== token) {
            resolve();
            return;
          }
          void searchImageFrom(path, plainListing).finally(resolve);
        });
      });
    },

    onImageDrop: showLibraryAndSearchImage,

    onClearImageSearch() {
      ws.set({ selectedAssetId: null, imageSearchPath: null, isLoadingMore: false });
    },

    async onLoadMoreAssets() {
      const state = ws.state;
      if (state.imageSearchPath !== null || state.isSearching || state.isLoadingMore || !state.hasMoreAssets) return;
      const q = state.committedQuery;
      const offset = state.assets.length;
      const id = state.searchRequestId;
      ws.set({ isLoadingMore: true });
      try {
        const page =
          q.trim() !== ''
            ? await ws.api.searchText(q, assetPageSize, offset, id, 'lexical')
            : await ws.api.listAssets(assetPageSize, offset);
        if (ws.alive && ws.state.committedQuery === q) {
          ws.set((latest) => ({ assets: mergeAssetsById(latest.assets, page), hasMoreAssets: page.length === assetPageSize }));
        }
      } catch {
        // hasMoreAssets stays, so the next scroll to the end tries again.
      } finally {
        ws.set({ isLoadingMore: false });
      }
    },

    onSelectAsset(assetId) {
      ws.set({ selectedAssetId: assetId });
      const asset = ws.state.assets.find((entry) => entry.id === assetId);
      if (!asset) return;
      ws.set((state) => ({ recentAssets: rememberAssetView(state.recentAssets, asset) }));
      ws.api.recordAssetView(assetId, 'library').catch(() => undefined);
    },

    onCloseInspector() {
      ws.set({ selectedAssetId: null });
    },

    onRevealAsset: (assetId) => ws.api.revealInFolder(assetId),

    onCopyAssetPath: (assetId, knownPath) => ws.api.copyAssetPath(assetId, knownPath),

    handleWindowDrag(event) {
      switch (event.type) {
        case 'enter':
          ws.set({ imageDropActive: event.paths.some(hasImageExtension) });
          return;
        case 'leave':
          ws.set({ imageDropActive: false });
          return;
        case 'drop': {
          ws.set({ imageDropActive: false });
          const path = event.paths.find(hasImageExtension);
          if (path !== undefined) void showLibraryAndSearchImage(path);
          return;
        }
        default:
          return;
      }
    },
  };

  // The window's file drag-and-drop, inside the shell only.
  const subscribeDragDrop = (): (() => void) => {
    if (!ws.deps.insideShell()) return () => undefined;
    let subscription: Promise<Unlisten>;
    try {
      subscription = ws.deps.subscribeDragDrop((event) => actions.handleWindowDrag(event));
    } catch {
      return () => undefined;
    }
    let stopped = false;
    let unlisten: Unlisten | null = null;
    subscription.then(
      (stop) => {
        if (stopped) stopQuietly(stop);
        else unlisten = stop;
      },
      () => {
        if (ws.alive) ws.set({ imageDropActive: false });
      },
    );
    return () => {
      stopped = true;
      stopQuietly(unlisten);
      unlisten = null;
    };
  };

  return {
    actions,
    watchers: [
      firstPageWatcher(ws),
      {
        name: 'saveRecentSearches',
        inputs: (s) => [s.recentSearches],
        run: (_run, s) => saveRecentSearches(ws.deps.storage(), s.recentSearches),
      },
    ],
    start: subscribeDragDrop,
  };
}
