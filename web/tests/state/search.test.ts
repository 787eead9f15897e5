import { describe, expect, it } from 'vitest';
import { hasImageExtension } from '../../src/api/imageFiles';
import type { AssetResult, IndexingSummary } from '../../src/api/types';
import { loadRecentSearches, recentSearchesStorageKey, rememberSearch } from '../../src/state/recentSearches';
import { orderImageSearchResults } from '../../src/state/flows/searchFlow';
import { asset, assets, createHarness, deferred, loadedInitialState, MemoryStorage, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

interface SearchArgs {
  query: string;
  offset: number;
  options: { requestId: number; semanticMode: string };
}

type Answer = AssetResult[] | Promise<AssetResult[]>;

// A library screen after start-up, with the text search answered by `search`.
async function library(search: (args: SearchArgs) => Answer, summary: Partial<IndexingSummary> = {}): Promise<Harness> {
  const initial = loadedInitialState();
  initial.indexingSummary = { ...initial.indexingSummary, pending: 0, errors: 0, ...summary };
  initial.sourceFolders = initial.sourceFolders.map((f) => ({ ...f, status: 'ready' }));
  const harness = createHarness({
    answers: (shell) => {
      shell.answers.set('app_get_initial_state', initial);
      shell.answers.set('search_text', (args: object) => search(args as SearchArgs));
      shell.answers.set('library_list_assets', (args: object) => {
        const { offset } = args as { offset: number };
        return offset === 0 ? assets('list', 120) : assets('list', 10, offset);
      });
    },
  });
  harness.ws.start();
  await harness.settle();
  harness.ws.actions.onScreenChange('library');
  return harness;
}

function searchCalls(harness: Harness): SearchArgs[] {
  return harness.calls('search_text') as SearchArgs[];
}

describe('text search', () => {
  it('appends the semantic hits to a full keyword page and pages on from their end', async () => {
    h = await library(({ options, offset }) => {
      if (options.semanticMode === 'semanticOnly') return [...assets('kw', 5), ...assets('sem', 30)];
      return offset === 0 ? assets('kw', 120) : assets('kw', 20, 150);
    });
    h.ws.actions.onQueryChange('marble');
    expect(h.ws.state).toMatchObject({ query: 'marble', committedQuery: 'marble', isSearching: true, searchRequestId: 1 });
    await h.settle();
    expect(h.ws.state.assets).toHaveLength(150);
    expect(h.ws.state.hasMoreAssets).toBe(true);
    expect(h.ws.state.isSearching).toBe(false);
    const [keyword, semantic] = searchCalls(h);
    expect(keyword).toMatchObject({ query: 'marble', offset: 0, limit: 120, options: { requestId: 1, semanticMode: 'lexical' } });
    expect(semantic).toMatchObject({ query: 'marble', offset: 0, options: { requestId: 1, semanticMode: 'semanticOnly' } });
    expect(h.calls('history_record_recent_search')).toEqual([{ queryText: 'marble', searchType: 'text', resultCount: 120 }]);

    await h.ws.actions.onLoadMoreAssets();
    expect(searchCalls(h)[2]).toMatchObject({ offset: 150, options: { semanticMode: 'lexical', requestId: 1 } });
    expect(h.ws.state.assets).toHaveLength(170);
    expect(h.ws.state.hasMoreAssets).toBe(false);
    expect(h.ws.state.isLoadingMore).toBe(false);
  });

  it('an empty keyword page is filled by the semantic hits alone and recorded with a count of 0', async () => {
    h = await library(({ options }) => (options.semanticMode === 'lexical' ? [] : assets('sem', 3)));
    h.ws.actions.onQueryChange('  warm oak  ');
    await h.settle();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['sem0', 'sem1', 'sem2']);
    expect(h.ws.state.hasMoreAssets).toBe(false);
    expect(h.calls('history_record_recent_search')).toEqual([{ queryText: 'warm oak', searchType: 'text', resultCount: 0 }]);
  });

  it.each(['answer', 'failure'] as const)(
    'an empty keyword page keeps the search running until the meaning search settles (%s), never showing an empty list as done',
    async (outcome) => {
      const meaning = deferred<AssetResult[]>();
      h = await library(({ options }) => (options.semanticMode === 'lexical' ? [] : meaning.promise));
      h.ws.actions.onQueryChange('boucle');
      await h.settle();
      expect(h.ws.state).toMatchObject({ assets: [], isSearching: true });
      if (outcome === 'answer') meaning.resolve(assets('sem', 2));
      else meaning.reject(new Error('model busy'));
      await h.settle();
      expect(h.ws.state.isSearching).toBe(false);
      expect(h.ws.state.assets.map((a) => a.id)).toEqual(outcome === 'answer' ? ['sem0', 'sem1'] : []);
    },
  );

  it('a keyword page with results ends the searching state at once; the meaning answer of an older query leaves a newer search running', async () => {
    const meaning = { linen: deferred<AssetResult[]>(), wool: deferred<AssetResult[]>() };
    h = await library(({ query, options }) => {
      if (query === 'oak') return options.semanticMode === 'lexical' ? assets('kw', 2) : [];
      return options.semanticMode === 'lexical' ? [] : meaning[query as 'linen' | 'wool'].promise;
    });
    h.ws.actions.onQueryChange('oak');
    await h.settle();
    expect(h.ws.state).toMatchObject({ isSearching: false });
    h.ws.actions.onQueryChange('linen');
    await h.settle();
    h.ws.actions.onQueryChange('wool');
    await h.settle();
    meaning.linen.resolve(assets('late', 1));
    await h.settle();
    expect(h.ws.state).toMatchObject({ isSearching: true, assets: [] });
    meaning.wool.resolve([]);
    await h.settle();
    expect(h.ws.state).toMatchObject({ isSearching: false, assets: [] });
  });

  it('marks the assets a similarity answer ranked, keyword rows included, and leaves keyword-only rows unmarked', async () => {
    h = await library(({ options }) =>
      options.semanticMode === 'lexical'
        ? [asset('kw0'), asset('both')]
        : [asset('both', { modelProfileId: 'nomic_v15', matchScore: 0.4 }), asset('sem0', { modelProfileId: 'nomic_v15', matchScore: 0.3 })],
    );
    h.ws.actions.onQueryChange('oak');
    await h.settle();
    expect(h.ws.state.assets.map((a) => [a.id, a.embeddingProfileId])).toEqual([['kw0', undefined], ['both', 'nomic_v15'], ['sem0', 'nomic_v15']]);
  });

  it('drops a semantic answer that arrives after the query changed, and a keyword page of a superseded run', async () => {
    const late = deferred<AssetResult[]>();
    const slowKeyword = deferred<AssetResult[]>();
    h = await library(({ query, options }) => {
      if (query === 'first') return options.semanticMode === 'semanticOnly' ? late.promise : assets('first', 2);
      if (query === 'second' && options.semanticMode === 'lexical') return slowKeyword.promise;
      return [];
    });
    h.ws.actions.onQueryChange('first');
    await h.settle();
    h.ws.actions.onQueryChange('second');
    await h.settle();
    late.resolve(assets('stale', 4));
    await h.settle();
    expect(h.ws.state.assets.some((a) => a.id.startsWith('stale'))).toBe(false);
    h.ws.actions.onQueryChange('third');
    await h.settle();
    slowKeyword.resolve(assets('second', 3));
    await h.settle();
    expect(h.ws.state.assets.some((a) => a.id.startsWith('second'))).toBe(false);
  });

  it('a next page of the old query answering after a new query is dropped: the new results and their end stay', async () => {
    const oldNextPage = deferred<AssetResult[]>();
    h = await library(({ query, offset, options }) => {
      if (options.semanticMode === 'semanticOnly') return [];
      if (query === 'oak') return offset === 0 ? assets('oak', 120) : oldNextPage.promise;
      return offset === 0 ? assets('tile', 3) : [];
    });
    h.ws.actions.onQueryChange('oak');
    await h.settle();
    expect(h.ws.state).toMatchObject({ hasMoreAssets: true, isSearching: false });
    const loading = h.ws.actions.onLoadMoreAssets();
    expect(searchCalls(h).at(-1)).toMatchObject({ query: 'oak', offset: 120 });
    h.ws.actions.onQueryChange('tile');
    await h.settle();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['tile0', 'tile1', 'tile2']);
    oldNextPage.resolve(assets('oak', 120, 120));
    await loading;
    await h.settle();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['tile0', 'tile1', 'tile2']);
    expect(h.ws.state).toMatchObject({ hasMoreAssets: false, isLoadingMore: false });
  });

  it('a failed next page clears the loading flag and keeps "more" for the next try', async () => {
    h = await library(() => []);
    expect(h.ws.state.assets).toHaveLength(120);
    expect(h.ws.state.hasMoreAssets).toBe(true);
    h.shell.answers.set('library_list_assets', () => {
      throw new Error('busy');
    });
    await h.ws.actions.onLoadMoreAssets();
    expect(h.ws.state).toMatchObject({ isLoadingMore: false, hasMoreAssets: true });
    expect(h.calls('library_list_assets').at(-1)).toEqual({ limit: 120, offset: 120 });
  });

  it('with nothing discovered, every first page empties the list without asking the back end', async () => {
    h = await library(() => assets('x', 3), { discovered: 0 });
    h.ws.set({ assets: assets('old', 2), hasMoreAssets: true });
    h.ws.actions.onQueryChange('chair');
    await h.settle();
    expect(searchCalls(h)).toHaveLength(0);
    expect(h.ws.state).toMatchObject({ assets: [], hasMoreAssets: false, isSearching: false });
  });

  it('a home search shows the library at once and sends only the last of two quick searches, after the draw', async () => {
    h = await library(({ query }) => assets(query, 2));
    h.ws.actions.onScreenChange('home');
    h.ws.actions.onSearch('  lamp ');
    expect(h.ws.state).toMatchObject({ activeScreen: 'library', query: 'lamp', assets: [], isSearching: true, committedQuery: '' });
    h.ws.actions.onSearch('rug');
    expect(h.ws.state.recentSearches.slice(0, 2)).toEqual(['rug', 'lamp']);
    await h.settle(100);
    expect(searchCalls(h).map((c) => c.query)).toEqual(['rug', 'rug']);
    expect(h.ws.state.committedQuery).toBe('rug');
  });
});

describe('first page while a scan finds files', () => {
  const found = (harness: Harness, more: number) =>
    harness.ws.set((state) => ({ indexingSummary: { ...state.indexingSummary, discovered: state.indexingSummary.discovered + more } }));

  it('leaves a list the user has paged through in place, and still follows a scan while only the first page is shown', async () => {
    h = await library(({ offset }) => (offset === 0 ? assets('kw', 120) : assets('kw', 30, offset)));
    const listed = h.calls('library_list_assets').length;
    // Only the first page: a scan's new files show as they are found.
    found(h, 500);
    await h.settle();
    expect(h.calls('library_list_assets')).toHaveLength(listed + 1);
    expect(h.ws.state.assets).toHaveLength(120);

    // Paged on: the list the user scrolled through stays, whatever the scan finds.
    await h.ws.actions.onLoadMoreAssets();
    expect(h.ws.state.assets).toHaveLength(130);
    for (const more of [1024, 1024, 77]) {
      found(h, more);
      await h.settle();
    }
    expect(h.calls('library_list_assets')).toHaveLength(listed + 2);
    expect(h.ws.state.assets).toHaveLength(130);
    expect(h.ws.state.isSearching).toBe(false);

    // A text search paged on likewise, and it is not recorded again.
    h.ws.actions.onQueryChange('marble');
    await h.settle();
    await h.ws.actions.onLoadMoreAssets();
    const shown = h.ws.state.assets.map((a) => a.id);
    expect(shown.length).toBeGreaterThan(120);
    const asked = searchCalls(h).length;
    found(h, 1024);
    await h.settle();
    expect(searchCalls(h)).toHaveLength(asked);
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(shown);
    expect(h.calls('history_record_recent_search')).toHaveLength(1);
  });

  it('a new search started while the scan counts still brings its own results, over a long list', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<AssetResult[]>>>();
    h = await library(({ query, options, offset }) => {
      if (options.semanticMode !== 'lexical') return [];
      if (offset > 0) return assets(query, 30, offset);
      const answer = deferred<AssetResult[]>();
      answers.set(query, answer);
      return answer.promise;
    });
    await h.ws.actions.onLoadMoreAssets();
    expect(h.ws.state.assets).toHaveLength(130);
    h.ws.actions.onQueryChange('linen');
    await h.settle();
    // The scan counts on while the keyword page is on its way.
    found(h, 1024);
    await h.settle();
    for (const answer of answers.values()) answer.resolve(assets('linen', 120));
    await h.settle();
    expect(h.ws.state.assets.slice(0, 2).map((a) => a.id)).toEqual(['linen0', 'linen1']);
    expect(h.ws.state.isSearching).toBe(false);
  });
});

describe('first page while a scan finds files, meaning search on its way', () => {
  it('a search whose meaning phase has not answered runs again as before, and its hits still arrive', async () => {
    const meanings: ReturnType<typeof deferred<AssetResult[]>>[] = [];
    h = await library(({ options, offset }) => {
      if (options.semanticMode === 'lexical') return offset === 0 ? assets('kw', 120) : assets('kw', 30, offset);
      const meaning = deferred<AssetResult[]>();
      meanings.push(meaning);
      return meaning.promise;
    });
    h.ws.actions.onQueryChange('oak');
    await h.settle();
    await h.ws.actions.onLoadMoreAssets();
    h.ws.set((state) => ({ indexingSummary: { ...state.indexingSummary, discovered: state.indexingSummary.discovered + 1024 } }));
    await h.settle();
    for (const meaning of meanings) meaning.resolve([asset('sem-hit', { matchScore: 0.7 })]);
    await h.settle();
    expect(meanings).toHaveLength(2);
    expect(h.ws.state.assets.map((a) => a.id)).toContain('sem-hit');
    expect(h.ws.state.isSearching).toBe(false);
  });
});

describe('image search', () => {
  it('puts the reference file first whatever its score, ignoring letter case and slash direction', () => {
    const results = [
      asset('b', { fileName: 'b.jpg', matchScore: 0.9, path: 'C:/Refs/b.jpg' }),
      asset('self', { fileName: 'ref.jpg', matchScore: 0.1, path: 'c:/refs/REF.jpg' }),
      asset('a2', { fileName: 'a.jpg', matchScore: 0.5, path: 'C:/Refs/a2.jpg' }),
      asset('a1', { fileName: 'a.jpg', matchScore: 0.5, path: 'C:/Refs/a1.jpg' }),
    ];
    expect(orderImageSearchResults(results, 'C:\\Refs\\ref.JPG').map((a) => a.id)).toEqual(['self', 'b', 'a1', 'a2']);
  });

  it('recognises image files by their extension', () => {
    const cases: [string, boolean][] = [
      ['/a/b.JPG', true],
      ['/a/b.heif', true],
      ['/a/b.tiff', true],
      ['/a/b.pdf', false],
      ['/a/jpg', false],
      ['/a.b/c', false],
    ];
    for (const [path, expected] of cases) expect([path, hasImageExtension(path)]).toEqual([path, expected]);
  });

  it('searches by a chosen image, records it and has no further pages; a non-image choice does nothing', async () => {
    h = await library(() => []);
    h.shell.answers.set('shell:open_dialog', '/refs/doc.pdf');
    await h.ws.actions.onImageSearch();
    expect(h.calls('search_image')).toHaveLength(0);

    h.shell.answers.set('shell:open_dialog', '/refs/chair.png');
    h.shell.answers.set('search_image', [asset('x', { matchScore: 0.2 }), asset('y', { matchScore: 0.8 })]);
    h.ws.set({ query: 'old', committedQuery: 'old' });
    await h.ws.actions.onImageSearch();
    expect(h.ws.state).toMatchObject({ imageSearchPath: '/refs/chair.png', query: '', committedQuery: '', hasMoreAssets: false, isSearching: false });
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['y', 'x']);
    await h.settle();
    expect(h.calls('history_record_recent_search')).toEqual([{ referenceImagePath: '/refs/chair.png', searchType: 'image', resultCount: 2 }]);
    await h.ws.actions.onLoadMoreAssets();
    expect(h.calls('search_image')).toHaveLength(1);

    h.ws.actions.onClearImageSearch();
    await h.settle();
    expect(h.ws.state.imageSearchPath).toBeNull();
    expect(h.ws.state.assets[0].id).toBe('list0');
  });

  it('marks a ranked image answer; the newest-assets answer given without a model (every score 0) stays unmarked', async () => {
    h = await library(() => []);
    h.shell.answers.set('search_image', [asset('x', { matchScore: 0.2 }), asset('y', { matchScore: 0 })]);
    await h.ws.actions.onImageDrop('/refs/a.jpg');
    expect(h.ws.state.assets.map((a) => a.embeddingProfileId)).toEqual(['siglip2_base', 'siglip2_base']);
    h.shell.answers.set('search_image', [asset('b', { matchScore: 0 }), asset('a', { matchScore: 0 })]);
    await h.ws.actions.onImageDrop('/refs/b.jpg');
    expect(h.ws.state.assets.map((a) => [a.id, a.embeddingProfileId])).toEqual([['a', undefined], ['b', undefined]]);
  });

  it('a failed image search leaves the list as it was', async () => {
    h = await library(() => []);
    const before = h.ws.state.assets;
    h.shell.answers.set('search_image', () => {
      throw new Error('no model');
    });
    await h.ws.actions.onImageDrop('/refs/a.jpg');
    expect(h.ws.state.assets).toBe(before);
    expect(h.ws.state.isSearching).toBe(false);
  });

  it('a failed image search gives the list back its own search, so the reference shown is the one its results belong to', async () => {
    h = await library(({ offset }) => (offset === 0 ? assets('kw', 3) : []));
    const failing = () => {
      throw new Error('failed to decode image /refs/broken.jpg: JPEG datastream contains no image');
    };
    // After an image search that worked: its reference stays.
    h.shell.answers.set('search_image', [asset('near', { matchScore: 0.9 })]);
    await h.ws.actions.onImageDrop('/refs/good.jpg');
    h.shell.answers.set('search_image', failing);
    await h.ws.actions.onImageDrop('/refs/broken.jpg');
    expect(h.ws.state).toMatchObject({ imageSearchPath: '/refs/good.jpg', isSearching: false });
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['near']);

    // After a text search: the words come back into the search bar.
    h.ws.actions.onQueryChange('marble');
    await h.settle();
    const words = h.ws.state.assets;
    await h.ws.actions.onImageDrop('/refs/broken.jpg');
    await h.settle();
    expect(h.ws.state).toMatchObject({ imageSearchPath: null, query: 'marble', committedQuery: 'marble', isSearching: false });
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(words.map((a) => a.id));

    // Started from the home screen: the plain listing, not a reference over an empty list.
    h.ws.actions.onScreenChange('home');
    h.shell.answers.set('shell:open_dialog', '/refs/broken.jpg');
    const search = h.ws.actions.onHomeImageSearch();
    await h.settle(100);
    await search;
    await h.settle();
    expect(h.calls('search_image').at(-1)).toMatchObject({ imagePath: '/refs/broken.jpg' });
    expect(h.ws.state).toMatchObject({ activeScreen: 'library', imageSearchPath: null, query: '', committedQuery: '', isSearching: false });
    expect(h.ws.state.assets[0].id).toBe('list0');
  });

  it('a window drop searches the first dragged image among several files', async () => {
    h = await library(() => []);
    h.shell.answers.set('search_image', [asset('hit')]);
    h.ws.actions.onScreenChange('home');
    h.ws.actions.handleWindowDrag({ type: 'enter', paths: ['/a/notes.txt', '/a/photo.JPEG'], position: { x: 0, y: 0 } });
    expect(h.ws.state.imageDropActive).toBe(true);
    h.ws.actions.handleWindowDrag({ type: 'drop', paths: ['/a/notes.txt', '/a/photo.JPEG', '/a/b.png'], position: { x: 0, y: 0 } });
    expect(h.ws.state.imageDropActive).toBe(false);
    await h.settle();
    expect(h.ws.state.activeScreen).toBe('library');
    expect(h.calls('search_image')[0]).toMatchObject({ imagePath: '/a/photo.JPEG', limit: 120 });
  });
});

describe('asset selection', () => {
  it('puts a listed asset first among the recently viewed and records the view', async () => {
    h = await library(() => []);
    h.ws.set({ recentAssets: assets('list', 8, 1) });
    h.ws.actions.onSelectAsset('list3');
    expect(h.ws.state.selectedAssetId).toBe('list3');
    expect(h.ws.state.recentAssets.map((a) => a.id)).toEqual(['list3', 'list1', 'list2', 'list4', 'list5', 'list6', 'list7', 'list8']);
    expect(h.calls('history_record_asset_view')).toEqual([{ assetId: 'list3', source: 'library' }]);
    h.ws.actions.onSelectAsset('unknown');
    expect(h.calls('history_record_asset_view')).toHaveLength(1);
    h.ws.actions.onCloseInspector();
    expect(h.ws.state.selectedAssetId).toBeNull();
  });
});

describe('recent searches in local storage', () => {
  it('reads only a JSON array of strings, trimmed, without empties, at most six', () => {
    const cases: [string | null, string[]][] = [
      [null, []],
      ['not json', []],
      ['{"a":1}', []],
      ['"text"', []],
      ['[1, " oak ", "", null, "rug"]', ['oak', 'rug']],
      ['["a","b","c","d","e","f","g"]', ['a', 'b', 'c', 'd', 'e', 'f']],
    ];
    for (const [raw, expected] of cases) {
      const storage = new MemoryStorage();
      if (raw !== null) storage.setItem(recentSearchesStorageKey, raw);
      expect([raw, loadRecentSearches(storage)]).toEqual([raw, expected]);
    }
  });

  it('keeps a query once regardless of case, newest spelling first; a seventh pushes the oldest out', () => {
    let list = ['Oak', 'marble'];
    list = rememberSearch(list, ' MARBLE ');
    expect(list).toEqual(['MARBLE', 'Oak']);
    for (const q of ['a', 'b', 'c', 'd', 'e']) list = rememberSearch(list, q);
    expect(list).toEqual(['e', 'd', 'c', 'b', 'a', 'MARBLE']);
    const same = rememberSearch(list, '   ');
    expect(same).toBe(list);
  });

  it('starts from storage and writes every change back', async () => {
    const storage = new MemoryStorage();
    storage.setItem(recentSearchesStorageKey, '["chair"]');
    h = createHarness({ storage });
    expect(h.ws.state.recentSearches).toEqual(['chair']);
    h.ws.start();
    await h.settle();
    h.ws.actions.onQueryChange('lamp');
    expect(JSON.parse(storage.getItem(recentSearchesStorageKey)!)).toEqual(['lamp']);
  });

  it('the back end list replaces the local one, image searches by their file name', async () => {
    h = createHarness({
      answers: (shell) =>
        shell.answers.set('history_list_recent_searches', [
          { id: '1', queryText: ' sofa ', searchType: 'text', referenceImagePath: null, resultCount: 1, lastUsedAt: '' },
          { id: '2', queryText: null, searchType: 'image', referenceImagePath: 'C:\\refs\\chair.jpg', resultCount: 1, lastUsedAt: '' },
          { id: '3', queryText: '  ', searchType: 'text', referenceImagePath: null, resultCount: 0, lastUsedAt: '' },
        ]),
    });
    h.ws.start();
    await h.settle();
    expect(h.ws.state.recentSearches).toEqual(['sofa', 'chair.jpg']);
  });
});
