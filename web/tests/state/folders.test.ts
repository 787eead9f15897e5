import { describe, expect, it } from 'vitest';
import type { ErrorItem, SourceFolder } from '../../src/api/types';
import { localeStorageKey } from '../../src/i18n/locale';
import { keysNested, mergeFolderRoots, normalizeFolderPath } from '../../src/state/folderPaths';
import { recentSearchesStorageKey } from '../../src/state/recentSearches';
import { formatCount, formatFileCountLabel, parseCountLabel } from '../../src/state/reducers';
import { asset, createHarness, loadedInitialState, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

describe('folder keys', () => {
  it('normalises paths into comparison keys', () => {
    const cases: [string, string][] = [
      ['D:\\Projects\\', 'd:/projects'],
      ['  d:/projects  ', 'd:/projects'],
      ['C:', 'c:/'],
      ['C:\\', 'c:/'],
      ['\\\\?\\UNC\\server\\share\\refs', '//server/share/refs'],
      ['\\\\?\\unc\\Server\\Share', '//server/share'],
      ['\\\\?\\C:\\Work\\', 'c:/work'],
      ['\\\\Server\\Share\\', '//server/share'],
      ['/home/Designer/Refs/', '/home/Designer/Refs'],
      ['/', '/'],
      ['///', '///'],
      ['', ''],
    ];
    for (const [path, key] of cases) expect([path, normalizeFolderPath(path)]).toEqual([path, key]);
  });

  it('nests keys by whole segments; the root "/" holds every absolute path, a drive root holds nothing', () => {
    const cases: [string, string, boolean][] = [
      ['d:/projects', 'd:/projects/kitchen', true],
      ['d:/projects/kitchen', 'd:/projects', true],
      ['d:/projects', 'd:/projects2', false],
      ['d:/projects', 'd:/projects', false],
      ['c:/', 'c:/work', false],
      ['/', '/home/designer', true],
      ['/home/designer', '/', true],
      ['///', '/srv', true],
      ['/', 'c:/work', false],
      ['', '/home', false],
    ];
    for (const [a, b, nested] of cases) expect([a, b, keysNested(a, b)]).toEqual([a, b, nested]);
  });

  it('merges chosen roots after the existing ones, dropping repeats, nested roots and empty keys', () => {
    expect(mergeFolderRoots(['d:/projects'], ['D:\\Projects\\'])).toEqual(['d:/projects']);
    expect(mergeFolderRoots(['D:\\Projects'], ['D:\\Projects\\Kitchen'])).toEqual(['D:\\Projects']);
    expect(mergeFolderRoots(['D:\\Projects\\Kitchen'], ['D:\\Projects'])).toEqual(['D:\\Projects\\Kitchen']);
    expect(mergeFolderRoots(['/srv/a'], ['/srv/b', '/srv/c', '  '])).toEqual(['/srv/a', '/srv/b', '/srv/c']);
    expect(mergeFolderRoots(['/srv/a'], ['/'])).toEqual(['/srv/a']);
  });
});

describe('count labels', () => {
  it('are written with one fixed grouping and read back exactly', () => {
    for (const n of [0, 7, 999, 1000, 42_182, 1_234_567, 1_000_000_000]) {
      expect(parseCountLabel(formatFileCountLabel(n))).toBe(n);
    }
    expect(formatCount(1_234_567)).toBe('1,234,567');
    expect(parseCountLabel('Scanning')).toBeNull();
  });
});

function folder(id: string, path: string, over: Partial<SourceFolder> = {}): SourceFolder {
  return { id, name: id, path, sizeLabel: '', selected: true, status: 'ready', discovered: 1, indexed: 1, ...over };
}

async function withFolders(folders: SourceFolder[]): Promise<Harness> {
  const harness = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', loadedInitialState({ sourceFolders: folders })) });
  harness.ws.start();
  await harness.settle();
  return harness;
}

describe('adding folders', () => {
  it('a folder already listed adds nothing and says nothing; a nested one shows the alert', async () => {
    h = await withFolders([folder('p', 'D:\\Projects')]);
    h.shell.answers.set('shell:open_dialog', ['d:/projects/']);
    await h.ws.actions.onAddFolder();
    expect(h.alert).not.toHaveBeenCalled();
    h.shell.answers.set('shell:open_dialog', ['D:\\Projects\\Kitchen']);
    await h.ws.actions.onAddFolder();
    expect(h.alert).toHaveBeenCalledWith('common:nestedFolderBlocked');
    expect(h.calls('library_choose_folders')).toHaveLength(0);
  });

  it('two new sibling folders are both added and both join the new library ids', async () => {
    h = await withFolders([folder('p', '/srv/projects')]);
    h.ws.set({ newLibraryIds: ['earlier'], selectedAssetId: 'x', imageSearchPath: '/a.jpg' });
    h.shell.answers.set('shell:open_dialog', ['/srv/refs', '/srv/materials']);
    h.shell.answers.set('library_choose_folders', [
      folder('p', '/srv/projects'),
      folder('r', '/srv/refs', { status: 'queued' }),
      folder('m', '/srv/materials', { status: 'queued' }),
    ]);
    await h.ws.actions.onAddFolder();
    expect(h.calls('library_choose_folders')[0]).toEqual({
      paths: ['/srv/projects', '/srv/refs', '/srv/materials'],
      options: { priorityStrategy: 'Recent projects first', skipDuplicates: true, ignoreTinyImages: true, lowPowerMode: false },
    });
    expect(h.ws.state.newLibraryIds).toEqual(['earlier', 'r', 'm']);
    expect(h.ws.state).toMatchObject({ assets: [], hasMoreAssets: false, imageSearchPath: null, selectedAssetId: null });
    expect(h.ws.state.folders).toHaveLength(3);
  });

  it('a cancelled chooser changes nothing', async () => {
    h = await withFolders([]);
    h.shell.answers.set('shell:open_dialog', null);
    const before = h.ws.state;
    await h.ws.actions.onAddFolder();
    expect(h.ws.state).toBe(before);
  });

  it('finishing the wizard with nothing new indexes the queued folders and those that found nothing', async () => {
    const folders = [folder('a', '/a', { status: 'queued' }), folder('b', '/b', { discovered: 0 }), folder('c', '/c')];
    h = await withFolders(folders);
    h.ws.actions.onAddFolders();
    h.shell.answers.set('library_choose_folders', folders);
    h.shell.answers.set('indexing_start', { sourceFolders: folders, indexingSummary: loadedInitialState().indexingSummary });
    h.ws.set({ onboardingStep: 3, activeScreen: 'settings' });
    await h.ws.actions.onNext();
    expect(h.calls('indexing_start')).toEqual([{ libraryIds: ['a', 'b'] }]);
    expect(h.ws.state).toMatchObject({ onboardingOpen: false, activeScreen: 'home', newLibraryIds: [] });
  });
});

describe('removing a folder or failed assets while a search is shown', () => {
  const removals = [
    ['a folder', 'library_remove_folder_index', (harness: Harness) => harness.ws.actions.onRemoveFolderIndex('refs')],
    ['failed assets', 'errors_remove_assets', (harness: Harness) => harness.ws.actions.onRemoveErrorAssets(['thumbnail:1'])],
  ] as const;

  it.each(removals)('removing %s runs a shown text search again rather than listing under its words', async (_what, command, remove) => {
    h = await withFolders([folder('p', '/p'), folder('refs', '/refs')]);
    h.shell.answers.set(command, { sourceFolders: [folder('p', '/p')], indexingSummary: h.ws.state.indexingSummary });
    let round = 0;
    h.shell.answers.set('search_text', (args: object) =>
      (args as { options: { semanticMode: string } }).options.semanticMode === 'lexical' ? [asset(`kw${round}`)] : [],
    );
    h.shell.answers.set('library_list_assets', [asset('listed')]);
    h.ws.actions.onQueryChange('linen');
    await h.settle();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['kw0']);
    round = 1;
    await remove(h);
    await h.settle();
    expect(h.ws.state).toMatchObject({ query: 'linen', committedQuery: 'linen', imageSearchPath: null, isSearching: false });
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['kw1']);
  });

  it.each(removals)('removing %s ends a shown image search: the plain listing comes without the reference', async (_what, command, remove) => {
    h = await withFolders([folder('p', '/p'), folder('refs', '/refs')]);
    h.shell.answers.set(command, { sourceFolders: [folder('p', '/p')], indexingSummary: h.ws.state.indexingSummary });
    h.shell.answers.set('search_image', [asset('near', { matchScore: 0.8 })]);
    h.shell.answers.set('library_list_assets', [asset('listed')]);
    await h.ws.actions.onImageDrop('/refs/chair.jpg');
    expect(h.ws.state.imageSearchPath).toBe('/refs/chair.jpg');
    await remove(h);
    await h.settle();
    expect(h.ws.state.imageSearchPath).toBeNull();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['listed']);
  });
});

describe('error actions', () => {
  const item = (id: string, stage: string): ErrorItem => ({
    id,
    libraryId: null,
    assetId: null,
    path: null,
    stage,
    errorKind: 'x',
    message: 'x',
    status: 'open',
    attempts: 1,
    updatedAt: '',
  });

  it('a retry of embedding failures shows the run as running and the work as pending before the back end answers', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.ws.set((s) => ({
      errorItems: [item('job:1', 'embedding'), item('thumbnail:2', 'thumbnail'), item('job:3', 'embedding')],
      indexingSummary: { ...s.indexingSummary, errors: 3, pending: 10 },
    }));
    h.shell.answers.set('errors_retry', () => new Promise(() => undefined));
    void h.ws.actions.onRetryErrors(['job:1', 'thumbnail:2']);
    expect(h.ws.state.errorItems.map((e) => e.id)).toEqual(['job:3']);
    expect(h.ws.state.indexingSummary).toMatchObject({ errors: 1, pending: 11 });
    expect(h.ws.state.embeddingBusy).toBe(true);
    expect(h.ws.state.embeddingRun).toMatchObject({ status: 'running', reason: null, modelProfileId: 'siglip2_base' });
  });

  it('a retry of unknown ids counts the given ids', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.ws.set((s) => ({ indexingSummary: { ...s.indexingSummary, errors: 1, pending: 0 } }));
    h.shell.answers.set('errors_retry', []);
    await h.ws.actions.onRetryErrors(['thumbnail:9', 'thumbnail:8']);
    expect(h.calls('errors_retry')).toEqual([{ ids: ['thumbnail:9', 'thumbnail:8'] }]);
    expect(h.ws.state.embeddingBusy).toBe(false);
  });

  it('raises a back-end failure to the screen and keeps the optimistic part', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.ws.set({ errorItems: [item('job:1', 'embedding')] });
    h.shell.answers.set('errors_retry', () => {
      throw new Error('catalogue busy');
    });
    await expect(h.ws.actions.onRetryErrors(['job:1'])).rejects.toThrow('catalogue busy');
    expect(h.ws.state.errorItems).toEqual([]);
  });
});

describe('model actions', () => {
  it('a failed download retry becomes a failed status, never an exception', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.shell.answers.set('models_start_download', () => {
      throw new Error('offline');
    });
    await expect(h.ws.actions.onRetryModelDownload()).resolves.toBeUndefined();
    expect(h.ws.state.modelDownloadStatus).toMatchObject({ status: 'failed', reason: 'offline', currentFile: null });
  });

  it('selecting a profile takes both selections from the answer and probes the runtime', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.shell.answers.set('settings_update_model_runtime', { selectedDefaultProfileId: 'nomic_v15', selectedRuntimeProviderId: 'cpu' });
    await h.ws.actions.onSelectDefaultProfile('nomic_v15');
    expect(h.calls('settings_update_model_runtime')).toEqual([{ update: { selectedDefaultProfileId: 'nomic_v15' } }]);
    expect(h.ws.state.selectedDefaultProfileId).toBe('nomic_v15');
  });
});

describe('file manager and clipboard actions', () => {
  it('reach the back end with the given ids and paths, and hand its answer or failure back to the screen', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.shell.answers.set('app_reveal_path', (args: { path: string }) => args.path);
    h.shell.answers.set('asset_reveal_in_folder', (args: { assetId: string }) => args.assetId);
    h.shell.answers.set('asset_copy_path', () => '/lib/a1.jpg');
    await expect(h.ws.actions.onRevealPath('/p')).resolves.toBe('/p');
    await expect(h.ws.actions.onRevealAsset('a1')).resolves.toBe('a1');
    await expect(h.ws.actions.onCopyAssetPath('a1', '/known.jpg')).resolves.toBe('/lib/a1.jpg');
    expect(h.calls('app_reveal_path')).toEqual([{ path: '/p' }]);
    expect(h.calls('asset_reveal_in_folder')).toEqual([{ assetId: 'a1' }]);
    expect(h.calls('asset_copy_path')).toEqual([{ assetId: 'a1' }]);
    h.shell.answers.set('app_reveal_path', () => {
      throw new Error('no file manager');
    });
    await expect(h.ws.actions.onRevealPath('/p')).rejects.toThrow('no file manager');
  });
});

describe('factory reset', () => {
  it('empties the state, clears the local storage (language included) and reloads the page', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.storage.setItem(localeStorageKey, 'en-US');
    h.ws.actions.onQueryChange('oak');
    expect(h.storage.getItem(recentSearchesStorageKey)).not.toBeNull();
    h.shell.answers.set('app_factory_reset', loadedInitialState({ sourceFolders: [] }));
    await h.ws.actions.onFactoryReset({ includeModels: false });
    expect(h.calls('app_factory_reset')).toEqual([{ options: { includeModels: false } }]);
    expect(h.ws.state).toMatchObject({ folders: [], assets: [], recentSearches: [], embeddingRun: null, modelRuntimeStatus: null });
    expect(h.storage.items.size).toBe(0);
    expect(h.reload).toHaveBeenCalledTimes(1);
  });

  it('a failed reset leaves everything as it was', async () => {
    h = await withFolders([folder('p', '/p')]);
    h.shell.answers.set('app_factory_reset', () => {
      throw new Error('a scan is running');
    });
    const before = h.ws.state;
    await expect(h.ws.actions.onFactoryReset({ includeModels: true })).rejects.toThrow('a scan is running');
    expect(h.ws.state).toBe(before);
    expect(h.reload).not.toHaveBeenCalled();
  });
});
