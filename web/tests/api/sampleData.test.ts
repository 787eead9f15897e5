import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { commandApi, openExternalUrl } from '../../src/api/commandApi';
import { builtInModelProfiles, builtInScenarioRoutes } from '../../src/api/catalogue';
import { resetSampleSelection } from '../../src/api/sampleData';
import { createFakeShell, removeBridge } from '../support/fakeBridge';

beforeEach(() => {
  removeBridge();
  resetSampleSelection();
});

const names = (assets: { fileName: string }[]) => assets.map((a) => a.fileName);

describe('text search outside the shell', () => {
  test.each([
    ['chair', 0, ['armchair_cream_boucle.jpg']],
    ['  Chair ', 0, ['armchair_cream_boucle.jpg']],
    ['Chair', 5, []],
    ['residence a', 0, ['armchair_cream_boucle.jpg', 'living_room_warm_neutral.jpg']],
    ['living room', 0, ['living_room_warm_neutral.jpg']],
    ['materials', 0, ['marble_white_vein.png', 'oak_wood_grain.jpg']],
    ['velvet', 0, []],
  ])('query %j from offset %i', async (query, offset, expected) => {
    expect(names(await commandApi.searchText(query, 120, offset))).toEqual(expected);
  });

  test('an empty query answers all six sample assets in order, paged by limit and offset', async () => {
    const all = await commandApi.searchText('');
    expect(all.map((a) => a.id)).toEqual(['asset-armchair', 'asset-marble', 'asset-room', 'asset-lamp', 'asset-wood', 'asset-rug']);
    expect(all.every((a) => a.thumbnailPath === null && a.modelProfileId === 'siglip2_base')).toBe(true);
    expect(all[0].path).toMatch(/\/Projects\/Residence A\/refs\/armchair_cream_boucle\.jpg$/);
    expect(all[0]).not.toHaveProperty('thumbnailUrl');
    expect((await commandApi.searchText('   ', 2, 3)).map((a) => a.id)).toEqual(['asset-lamp', 'asset-wood']);
    expect(await commandApi.listAssets(120, 6)).toEqual([]);
    expect((await commandApi.listAssets(1, 5)).map((a) => a.id)).toEqual(['asset-rug']);
    expect((await commandApi.searchImage('/x.png', 2)).map((a) => a.id)).toEqual(['asset-armchair', 'asset-marble']);
  });
});

test('chosen folders take their names from the last non-empty segment of either separator', async () => {
  const folders = await commandApi.chooseFolders(['C:\\Users\\ana\\Moodboards', '/tmp/', '///'], {
    skipDuplicates: true,
    ignoreTinyImages: true,
    lowPowerMode: true,
  });
  expect(folders).toEqual([
    { id: 'folder-0', name: 'Moodboards', path: 'C:\\Users\\ana\\Moodboards', sizeLabel: 'Scanning', selected: true, status: 'paused', discovered: 0, indexed: 0 },
    { id: 'folder-1', name: 'tmp', path: '/tmp/', sizeLabel: 'Scanning', selected: true, status: 'paused', discovered: 0, indexed: 0 },
    { id: 'folder-2', name: 'Folder', path: '///', sizeLabel: 'Scanning', selected: true, status: 'paused', discovered: 0, indexed: 0 },
  ]);
  const queued = await commandApi.chooseFolders(['/a'], { skipDuplicates: false, ignoreTinyImages: false, lowPowerMode: false });
  expect(queued[0].status).toBe('queued');
});

test('the initial state carries the sample library, the catalogue and the sample locations', async () => {
  const state = await commandApi.getInitialState();
  expect(state.sourceFolders.map((f) => [f.id, f.name, f.sizeLabel, f.selected, f.status, f.discovered, f.indexed])).toEqual([
    ['projects', 'Projects', '128.4 GB', true, 'indexing', 42182, 12430],
    ['materials', 'Materials', '64.2 GB', true, 'queued', 26812, 5810],
    ['downloads', 'Downloads', '42.1 GB', true, 'queued', 18920, 162],
    ['inspiration', 'Inspiration', '312.8 GB', false, 'paused', 0, 0],
  ]);
  expect(state.sourceFolders.every((f) => f.path.endsWith(`/${f.name}`))).toBe(true);
  expect(state.indexingSummary).toEqual({
    discovered: 101522,
    thumbnails: 34821,
    indexed: 18402,
    pending: 83120,
    errors: 16,
    priorityStrategy: 'Recent projects first',
    isPaused: false,
    errorAssets: 12,
  });
  expect(state.modelProfiles.map((p) => p.id)).toEqual([
    'siglip2_base', 'nomic_v15', 'chinese_clip_vit_b16', 'bge_vl_base', 'marqo_ecommerce_b', 'openclip_baseline', 'qa_clip_vit_b16',
  ]);
  expect(state.modelProfiles.find((p) => p.id === 'bge_vl_base')).toMatchObject({ modalities: ['text', 'image', 'image_text'], embeddingDim: null });
  expect(state.runtimeProviders.map((p) => [p.id, p.available])).toEqual([['cpu', true], ['directml', false], ['cuda', false], ['coreml', false]]);
  expect(state.scenarioRoutes).toHaveLength(7);
  expect([state.selectedDefaultProfileId, state.selectedRuntimeProviderId]).toEqual(['siglip2_base', 'cpu']);
  expect(state.databaseStatus).toEqual({
    appDataDir: '/tmp/zendrithai',
    sqlitePath: '/tmp/zendrithai/zendrithai.sqlite3',
    thumbnailsDir: '/tmp/zendrithai/thumbnails',
    modelsDir: '/tmp/zendrithai/models',
    vectorStoreDir: '/tmp/zendrithai/vectors',
    appliedMigrations: ['0001_initial'],
  });
  // The answer is a copy: changing it does not change the page's catalogue.
  state.modelProfiles[0].displayName = 'changed';
  expect(builtInModelProfiles[0].displayName).toBe('Default Quality');
});

test('factory reset answers an empty library with zero counters', async () => {
  const state = await commandApi.factoryReset({ includeModels: false });
  expect(state.sourceFolders).toEqual([]);
  expect(state.indexingSummary).toEqual({ discovered: 0, thumbnails: 0, indexed: 0, pending: 0, errors: 0, priorityStrategy: 'Recent projects first', isPaused: false, errorAssets: 0 });
  expect(state.modelProfiles).toHaveLength(7);
});

test('library answers, pause and resume', async () => {
  expect((await commandApi.removeFolderIndex('materials')).sourceFolders.map((f) => f.id)).toEqual(['projects', 'downloads', 'inspiration']);
  expect((await commandApi.removeFolderIndex('nope')).sourceFolders).toHaveLength(4);
  for (const state of [await commandApi.cleanMissingAssets(), await commandApi.relocateFolder('projects', '/x'), await commandApi.rescanFolder('projects'), await commandApi.startIndexing([]), await commandApi.removeErrorAssets([])]) {
    expect(state.sourceFolders).toHaveLength(4);
    expect(state.indexingSummary.indexed).toBe(18402);
  }
  expect((await commandApi.pauseIndexing()).isPaused).toBe(true);
  expect((await commandApi.resumeIndexing()).isPaused).toBe(false);
});

test('embedding run summaries', async () => {
  const zero = { attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base' };
  expect(await commandApi.embedMissingAssets()).toEqual({ ...zero, status: 'running', reason: null });
  expect(await commandApi.pauseEmbedding()).toEqual({ ...zero, status: 'paused', reason: null });
  expect(await commandApi.resumeEmbedding()).toEqual({ ...zero, status: 'running', reason: null });
  expect(await commandApi.cancelEmbedding()).toEqual({ ...zero, status: 'cancelled', reason: 'Semantic indexing was cancelled.' });
});

test('empty lists, echoed values and recorded searches', async () => {
  expect(await commandApi.listRecentSearches()).toEqual([]);
  expect(await commandApi.listRecentAssetViews()).toEqual([]);
  expect(await commandApi.recordAssetView('asset-rug')).toBeNull();
  expect(await commandApi.listErrors()).toEqual([]);
  expect(await commandApi.resolveErrors(['e'])).toEqual([]);
  expect(await commandApi.retryErrors(['e'])).toEqual([]);
  expect(await commandApi.revealInFolder('asset-rug')).toBe('asset-rug');
  expect(await commandApi.revealPath('/somewhere')).toBe('/somewhere');
  expect(await commandApi.copyAssetPath('asset-rug', '/known/path.jpg')).toBe('/known/path.jpg');

  const text = await commandApi.recordRecentSearch({ queryText: 'oak', searchType: 'text', resultCount: 2 });
  expect(text).toMatchObject({ id: 'text:oak', queryText: 'oak', searchType: 'text', referenceImagePath: null, resultCount: 2 });
  expect(new Date(text.lastUsedAt).toISOString()).toBe(text.lastUsedAt);
  expect((await commandApi.recordRecentSearch({ queryText: '', searchType: 'image', referenceImagePath: '/r.png', resultCount: 1 })).id).toBe('image:/r.png');
  expect((await commandApi.recordRecentSearch({ searchType: 'image', resultCount: 0 })).id).toBe('image:');
});

describe('model settings outside the shell', () => {
  test('the runtime update changes only the ids it gives, and the status follows the selection', async () => {
    expect(await commandApi.updateModelRuntime({ selectedDefaultProfileId: 'nomic_v15' })).toEqual({ selectedDefaultProfileId: 'nomic_v15', selectedRuntimeProviderId: 'cpu' });
    expect(await commandApi.updateModelRuntime({ selectedDefaultProfileId: null, selectedRuntimeProviderId: 'cuda' })).toEqual({ selectedDefaultProfileId: 'nomic_v15', selectedRuntimeProviderId: 'cuda' });
    const status = await commandApi.probeModelRuntime();
    expect(status).toEqual({
      selectedProfileId: 'nomic_v15',
      modelName: 'nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5',
      runtimeProviderId: 'cuda',
      modelAssetsDir: '/tmp/zendrithai/models/nomic_v15',
      available: false,
      status: 'model_files_missing',
      reason: 'Model files are not installed for this profile.',
      embeddingDim: 768,
      requiredFiles: ['model_manifest.json', 'image_encoder.onnx', 'text_encoder.onnx'],
      missingFiles: ['model_manifest.json', 'image_encoder.onnx', 'text_encoder.onnx'],
    });
    expect((await commandApi.embedMissingAssets()).modelProfileId).toBe('nomic_v15');
    expect((await commandApi.getInitialState()).selectedDefaultProfileId).toBe('nomic_v15');
  });

  test('an unknown selected profile reports on the default profile', async () => {
    await commandApi.updateModelRuntime({ selectedDefaultProfileId: 'gone' });
    const status = await commandApi.probeModelRuntime();
    expect([status.selectedProfileId, status.modelName, status.embeddingDim]).toEqual(['siglip2_base', 'google/siglip2-base-patch16-224', 768]);
  });

  test('route updates apply by scenario; routes without an update stay', async () => {
    const routes = await commandApi.updateModelRoutes([
      { scenario: 'fast_indexing', primaryProfileId: 'siglip2_base', enabled: true },
      { scenario: 'unknown', primaryProfileId: 'x', enabled: true },
    ]);
    expect(routes.map((r) => r.scenario)).toEqual(builtInScenarioRoutes.map((r) => r.scenario));
    expect(routes.find((r) => r.scenario === 'fast_indexing')).toEqual({ scenario: 'fast_indexing', label: 'Fast indexing', primaryProfile: 'siglip2_base', fallbackProfile: null, enabled: true });
    expect(routes.find((r) => r.scenario === 'cloud_rerank')).toEqual(builtInScenarioRoutes[6]);
    expect(builtInScenarioRoutes[2].fallbackProfile).toBe('openclip_baseline');
  });

  test('download status', async () => {
    const expected = { profileId: 'siglip2_base', status: 'ready', reason: null, manifestUrl: '', modelAssetsDir: '', downloadedBytes: 0, totalBytes: null, filesCompleted: 0, filesTotal: 0, currentFile: null };
    expect(await commandApi.getModelDownloadStatus()).toEqual(expected);
    expect(await commandApi.startModelDownload()).toEqual(expected);
  });
});

test('outside the shell the choosers answer from the sample library', async () => {
  expect(await commandApi.openFolderDialog()).toEqual(['Projects', 'Materials', 'Downloads'].map((n) => expect.stringMatching(new RegExp(`/${n}$`))));
  expect(await commandApi.openSingleFolderDialog()).toMatch(/\/Projects$/);
  expect(await commandApi.openImageSearchDialog()).toMatch(/armchair_cream_boucle\.jpg$/);
});

describe('opening an address', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    removeBridge();
  });

  test('outside the shell it opens one new browsing context and leaves the page where it is', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const before = window.location.href;
    await openExternalUrl('https://example.org/a');
    expect(open).toHaveBeenCalledTimes(1);
    expect(open).toHaveBeenCalledWith('https://example.org/a', '_blank', 'noopener,noreferrer');
    expect(window.location.href).toBe(before);
  });

  test('inside the shell it asks the shell and opens nothing itself', async () => {
    const shell = createFakeShell();
    shell.install();
    shell.answers.set('shell:open_url', null);
    const open = vi.spyOn(window, 'open');
    await openExternalUrl('https://example.org/b');
    expect(shell.calls).toEqual([{ cmd: 'shell:open_url', args: { url: 'https://example.org/b' } }]);
    expect(open).not.toHaveBeenCalled();
  });
});
