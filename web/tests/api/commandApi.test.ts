import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { commandApi, commandNames } from '../../src/api/commandApi';
import type { AssetResult } from '../../src/api/types';
import { i18n } from '../../src/i18n';
import { createFakeShell, removeBridge, type FakeShell } from '../support/fakeBridge';

const asset = (over: Partial<AssetResult> = {}): AssetResult => ({
  id: 'a1',
  fileName: 'a.jpg',
  kind: 'chair',
  tags: [],
  matchScore: 0.5,
  path: '/home/u/a.jpg',
  modelProfileId: 'siglip2_base',
  thumbnailPath: null,
  ...over,
});

// Every key at every depth, in order, including keys whose value is undefined
// (which toEqual would overlook).
function keyPaths(value: unknown, prefix = ''): string[] {
  if (value === null || typeof value !== 'object') return [];
  return Object.entries(value).flatMap(([key, item]) => [`${prefix}${key}`, ...keyPaths(item, `${prefix}${key}.`)]);
}

let shell: FakeShell;

beforeEach(() => {
  shell = createFakeShell();
  shell.install();
});

afterEach(removeBridge);

describe('argument objects sent inside the shell', () => {
  const options = { priorityStrategy: 'Balanced', skipDuplicates: true, ignoreTinyImages: false, lowPowerMode: false };
  const cases: Array<[string, () => Promise<unknown>, string, object]> = [
    ['getInitialState', () => commandApi.getInitialState(), 'app_get_initial_state', {}],
    ['factoryReset', () => commandApi.factoryReset({ includeModels: true }), 'app_factory_reset', { options: { includeModels: true } }],
    ['chooseFolders', () => commandApi.chooseFolders(['/a', '/b'], options), 'library_choose_folders', { paths: ['/a', '/b'], options }],
    ['removeFolderIndex', () => commandApi.removeFolderIndex('lib-1'), 'library_remove_folder_index', { libraryId: 'lib-1' }],
    ['cleanMissingAssets', () => commandApi.cleanMissingAssets(), 'library_clean_missing_assets', {}],
    ['relocateFolder', () => commandApi.relocateFolder('lib-1', '/new'), 'library_relocate_folder', { libraryId: 'lib-1', newPath: '/new' }],
    ['rescanFolder', () => commandApi.rescanFolder('lib-1'), 'library_rescan_folder', { libraryId: 'lib-1' }],
    ['listAssets defaults', () => commandApi.listAssets(), 'library_list_assets', { limit: 120, offset: 0 }],
    ['listAssets', () => commandApi.listAssets(10, 30), 'library_list_assets', { limit: 10, offset: 30 }],
    [
      'searchText defaults',
      () => commandApi.searchText('chair'),
      'search_text',
      {
        query: 'chair',
        filters: { kinds: [], tags: [] },
        limit: 120,
        offset: 0,
        options: { allowCloudRerank: false, semanticMode: 'fallback' },
      },
    ],
    [
      'searchText with request id',
      () => commandApi.searchText('oak', 20, 40, 7, 'lexical'),
      'search_text',
      {
        query: 'oak',
        filters: { kinds: [], tags: [] },
        limit: 20,
        offset: 40,
        options: { allowCloudRerank: false, requestId: 7, semanticMode: 'lexical' },
      },
    ],
    [
      'searchImage',
      () => commandApi.searchImage('/img.png'),
      'search_image',
      {
        imagePath: '/img.png',
        filters: { kinds: [], tags: [] },
        limit: 120,
        options: { scenario: 'default_image_search', allowCloudRerank: false },
      },
    ],
    ['listRecentSearches', () => commandApi.listRecentSearches(), 'history_list_recent_searches', { limit: 20 }],
    [
      'recordRecentSearch sends the entry itself',
      () => commandApi.recordRecentSearch({ queryText: 'oak', searchType: 'text', referenceImagePath: null, resultCount: 3 }),
      'history_record_recent_search',
      { queryText: 'oak', searchType: 'text', referenceImagePath: null, resultCount: 3 },
    ],
    [
      'recordRecentSearch leaves absent values out',
      () => commandApi.recordRecentSearch({ searchType: 'image', referenceImagePath: '/r.png', resultCount: 0 }),
      'history_record_recent_search',
      { searchType: 'image', referenceImagePath: '/r.png', resultCount: 0 },
    ],
    ['listRecentAssetViews', () => commandApi.listRecentAssetViews(), 'history_list_recent_asset_views', { limit: 12 }],
    ['recordAssetView', () => commandApi.recordAssetView('a1'), 'history_record_asset_view', { assetId: 'a1', source: 'library' }],
    ['listErrors sends only a limit', () => commandApi.listErrors(), 'errors_list', { limit: 100 }],
    ['resolveErrors', () => commandApi.resolveErrors(['e1']), 'errors_resolve', { ids: ['e1'] }],
    ['retryErrors', () => commandApi.retryErrors(['job:1', 'thumbnail:2']), 'errors_retry', { ids: ['job:1', 'thumbnail:2'] }],
    ['removeErrorAssets', () => commandApi.removeErrorAssets(['e2']), 'errors_remove_assets', { ids: ['e2'] }],
    ['startIndexing', () => commandApi.startIndexing(['l1', 'l2']), 'indexing_start', { libraryIds: ['l1', 'l2'] }],
    ['pauseIndexing', () => commandApi.pauseIndexing(), 'indexing_pause', {}],
    ['resumeIndexing', () => commandApi.resumeIndexing(), 'indexing_resume', {}],
    ['embedMissingAssets', () => commandApi.embedMissingAssets(), 'indexing_embed_missing', {}],
    ['pauseEmbedding', () => commandApi.pauseEmbedding(), 'indexing_embed_pause', {}],
    ['resumeEmbedding', () => commandApi.resumeEmbedding(), 'indexing_embed_resume', {}],
    ['cancelEmbedding', () => commandApi.cancelEmbedding(), 'indexing_embed_cancel', {}],
    ['probeModelRuntime', () => commandApi.probeModelRuntime(), 'models_probe_runtime', {}],
    ['getModelDownloadStatus', () => commandApi.getModelDownloadStatus(), 'models_get_download_status', {}],
    ['startModelDownload', () => commandApi.startModelDownload(), 'models_start_download', {}],
    [
      'updateModelRuntime',
      () => commandApi.updateModelRuntime({ selectedRuntimeProviderId: 'cpu' }),
      'settings_update_model_runtime',
      { update: { selectedRuntimeProviderId: 'cpu' } },
    ],
    [
      'updateModelRoutes',
      () => commandApi.updateModelRoutes([{ scenario: 'fast_indexing', primaryProfileId: 'nomic_v15', fallbackProfileId: null, enabled: true }]),
      'settings_update_model_routes',
      { updates: [{ scenario: 'fast_indexing', primaryProfileId: 'nomic_v15', fallbackProfileId: null, enabled: true }] },
    ],
    [
      'absent values inside nested records are left out',
      () =>
        commandApi.updateModelRoutes([{ scenario: 'composed_retrieval', primaryProfileId: 'bge_vl_base', fallbackProfileId: undefined, enabled: false }]),
      'settings_update_model_routes',
      { updates: [{ scenario: 'composed_retrieval', primaryProfileId: 'bge_vl_base', enabled: false }] },
    ],
    [
      'an update without a profile sends only the provider',
      () => commandApi.updateModelRuntime({ selectedDefaultProfileId: undefined, selectedRuntimeProviderId: 'cpu' }),
      'settings_update_model_runtime',
      { update: { selectedRuntimeProviderId: 'cpu' } },
    ],
    ['revealInFolder', () => commandApi.revealInFolder('a1'), 'asset_reveal_in_folder', { assetId: 'a1' }],
    ['revealPath', () => commandApi.revealPath('/x'), 'app_reveal_path', { path: '/x' }],
    ['copyAssetPath sends only the id', () => commandApi.copyAssetPath('a1', '/known'), 'asset_copy_path', { assetId: 'a1' }],
  ];

  test.each(cases)('%s', async (_name, call, cmd, args) => {
    shell.answers.set(cmd, () => (cmd.startsWith('search') || cmd.endsWith('list_assets') || cmd.includes('list_recent') ? [] : null));
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
    // Keys exactly as given: nothing extra, not even an undefined-valued one.
    expect(keyPaths(shell.calls[0].args)).toEqual(keyPaths(args));
  });

  test('every command the page sends is in the name table, and the rebuild command is never sent', () => {
    const sent = new Set(cases.map(([, , cmd]) => cmd));
    expect([...sent].every((cmd) => Object.values(commandNames).includes(cmd as never))).toBe(true);
    expect(Object.keys(commandNames)).toHaveLength(34);
    expect(sent.has('indexing_rebuild_selected')).toBe(false);
    expect(sent.size).toBe(33);
  });
});

describe('answers inside the shell', () => {
  test('thumbnail addresses are added to assets that have a thumbnail, image addresses never', async () => {
    const existing = asset({ thumbnailUrl: 'stale', localImageUrl: 'file:///etc/passwd' });
    shell.answers.set('library_list_assets', [
      asset({ id: 'with', thumbnailPath: '/data/thumbnails/with.jpg' }),
      asset({ id: 'empty', thumbnailPath: '' }),
      { ...existing, id: 'none' },
    ]);
    const [withThumb, emptyThumb, none] = await commandApi.listAssets();
    expect(withThumb.thumbnailUrl).toBe('quorvel-image://localhost/data/thumbnails/with.jpg');
    expect(emptyThumb).not.toHaveProperty('thumbnailUrl');
    expect(none).not.toHaveProperty('thumbnailUrl');
    for (const a of [withThumb, emptyThumb, none]) expect(a).not.toHaveProperty('localImageUrl');
    expect(emptyThumb.thumbnailPath).toBe('');
  });

  test('thumbnail paths are encoded segment by segment', async () => {
    shell.answers.set('search_text', [asset({ thumbnailPath: '/home/u/My Files/#1 50%?.jpg' })]);
    const [a] = await commandApi.searchText('x');
    expect(a.thumbnailUrl).toBe('quorvel-image://localhost/home/u/My%20Files/%231%2050%25%3F.jpg');
  });

  test('asset views are mapped, and a null view stays null', async () => {
    shell.answers.set('history_list_recent_asset_views', [
      { asset: asset({ thumbnailPath: '/t/a1.jpg' }), source: 'library', viewedAt: '2026-01-01T00:00:00Z' },
    ]);
    shell.answers.set('history_record_asset_view', null);
    const [view] = await commandApi.listRecentAssetViews();
    expect(view.asset.thumbnailUrl).toBe('quorvel-image://localhost/t/a1.jpg');
    expect(await commandApi.recordAssetView('a1')).toBeNull();
  });

  test('a back-end failure rejects with its text unchanged', async () => {
    shell.answers.set('errors_list', () => {
      throw new Error('invalid args `limit` for command `errors_list`: invalid type');
    });
    await expect(commandApi.listErrors()).rejects.toThrow('invalid args `limit` for command `errors_list`: invalid type');
    expect(shell.calls).toHaveLength(1);
  });

  describe('choosers', () => {
    test('the multi-folder chooser sends its options and normalizes its answers', async () => {
      await i18n.changeLanguage('en-US');
      const answers: unknown[] = [['/a', '/b'], '/only', null, []];
      const results = [];
      for (const answer of answers) {
        shell.answers.set('shell:open_dialog', answer);
        results.push(await commandApi.openFolderDialog());
      }
      expect(results).toEqual([['/a', '/b'], ['/only'], [], []]);
      expect(shell.calls[0]).toEqual({
        cmd: 'shell:open_dialog',
        args: { title: 'Choose folders to index', directory: true, multiple: true, canCreateDirectories: false },
      });
    });

    test('the single choosers answer one path or null', async () => {
      const answers: unknown[] = [['/a', '/b'], '/one', null, []];
      const results = [];
      for (const answer of answers) {
        shell.answers.set('shell:open_dialog', answer);
        results.push(await commandApi.openSingleFolderDialog());
        results.push(await commandApi.openImageSearchDialog());
      }
      expect(results).toEqual(['/a', '/a', '/one', '/one', null, null, null, null]);
    });

    test('the image chooser asks for one image file, with its title in the current language', async () => {
      await i18n.changeLanguage('zh-CN');
      shell.answers.set('shell:open_dialog', null);
      await commandApi.openImageSearchDialog();
      expect(shell.calls[0].args).toEqual({
        title: '选择用于搜索的图片',
        directory: false,
        multiple: false,
        canCreateDirectories: false,
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff', 'heic', 'heif'] }],
      });
      await i18n.changeLanguage('en-US');
    });
  });
});
