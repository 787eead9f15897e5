// Drives Debian's chromium against the built page (dist/), served through
// request interception, with the page's sample data or a fake shell bridge.
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(here, '..', 'dist');
export const screenshotDir = resolve(here, '..', '..', 'build', 'page-screenshots');
export const origin = 'http://quorvel.test';
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
// QV_BROWSER_CPU_SLOWDOWN=N runs every page on a CPU slowed N times, to find
// tests that depend on how fast the page runs.
const cpuSlowdown = Number(process.env.QV_BROWSER_CPU_SLOWDOWN ?? 1);
const appVersion = readFileSync(resolve(here, '..', '..', 'VERSION'), 'utf8').trim();

const mimeTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

let browser = null;

export async function startBrowser() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('dist/index.html missing: run npm run build first');
  mkdirSync(screenshotDir, { recursive: true });
  // launch() starts chromium on a fresh temporary profile of its own, removed on close.
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  return browser;
}

export async function stopBrowser() {
  await browser?.close();
  browser = null;
}

// The fake shell: answers every command from a table built in the page, so
// large answers (100,000 assets) never cross the test channel.
function installFakeBridge(config) {
  const kinds = ['chair', 'marble', 'room', 'lamp', 'wood', 'rug'];
  const calls = [];
  window.__calls = calls;
  const asset = (i) => ({
    id: `asset-${i}`,
    fileName: `asset_${String(i).padStart(6, '0')}_${kinds[i % 6]}.jpg`,
    kind: kinds[i % 6],
    tags: [kinds[i % 6], i % 2 ? 'warm' : 'neutral', ...(config.extraTags ?? [])],
    matchScore: config.scores ? 0.5 + (i % 50) / 100 : null,
    path: `/home/designer/Projects/${kinds[i % 6]}/asset_${i}.jpg`,
    modelProfileId: 'siglip2_base',
    thumbnailPath: config.thumbnails ? `/home/designer/.local/share/zendrithai/thumbnails/asset-${i}.jpg` : null,
  });
  const total = config.assetTotal ?? 0;
  const folders = config.folders ?? [];
  const summary = {
    discovered: total, thumbnails: total, indexed: total, pending: 0, errors: 0, priorityStrategy: 'Recent projects first', isPaused: false, errorAssets: 0,
    ...(config.summary ?? {}),
  };
  const profiles = [
    { id: 'siglip2_base', providerType: 'local_onnx', modelName: 'google/siglip2-base-patch16-224', modelVersion: 'base-patch16-224',
      displayName: 'Default Quality', role: 'MVP default text and image search', modalities: ['text', 'image'], enabledByDefault: true,
      embeddingDim: 768, licenseSummary: 'Apache-2.0', status: 'active' },
    { id: 'nomic_v15', providerType: 'local_onnx', modelName: 'nomic-ai/nomic-embed-vision-v1.5', modelVersion: 'v1.5',
      displayName: 'Fast Mode', role: 'Lower resource indexing fallback', modalities: ['text', 'image'], enabledByDefault: false,
      embeddingDim: 768, licenseSummary: 'Apache-2.0', status: 'available' },
  ];
  const state = { folders, selectedProfile: config.selectedProfile ?? 'siglip2_base' };
  const initial = () => ({
    sourceFolders: state.folders,
    indexingSummary: summary,
    modelProfiles: profiles,
    scenarioRoutes: [{ scenario: 'general', label: 'General', primaryProfile: 'siglip2_base', fallbackProfile: null, enabled: true }],
    runtimeProviders: [
      { id: 'cpu', label: 'CPU', available: true },
      { id: 'cuda', label: 'CUDA', available: false },
      { id: 'coreml', label: 'CoreML', available: false },
    ],
    selectedDefaultProfileId: state.selectedProfile,
    selectedRuntimeProviderId: 'cpu',
    databaseStatus: {
      appDataDir: '/home/designer/.local/share/zendrithai',
      sqlitePath: '/home/designer/.local/share/zendrithai/catalogue.sqlite3',
      thumbnailsDir: '/home/designer/.local/share/zendrithai/thumbnails',
      modelsDir: '/home/designer/.local/share/zendrithai/models',
      vectorStoreDir: '/home/designer/.local/share/zendrithai/vectors',
      appliedMigrations: ['0001_initial'],
    },
  });
  const runtime = () => ({
    selectedProfileId: state.selectedProfile, modelName: 'google/siglip2-base-patch16-224', runtimeProviderId: 'cpu',
    modelAssetsDir: '/home/designer/.local/share/zendrithai/models/siglip2_base', available: config.modelReady !== false,
    status: config.modelReady !== false ? 'ready' : 'model_files_missing', reason: '', embeddingDim: 768,
    requiredFiles: ['image_encoder.onnx', 'text_encoder.onnx'], missingFiles: config.modelReady !== false ? [] : ['image_encoder.onnx'],
  });
  const download = () => ({
    profileId: 'siglip2_base', status: config.downloadStatus ?? 'ready', reason: config.downloadReason ?? null, manifestUrl: '',
    modelAssetsDir: '', downloadedBytes: config.downloadedBytes ?? 0, totalBytes: config.totalBytes ?? null,
    filesCompleted: 0, filesTotal: 2, currentFile: config.currentFile ?? null,
  });
  const library = () => ({ sourceFolders: state.folders, indexingSummary: summary });
  const run = (status) => ({ attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status, reason: null });
  const page = (offset, limit) => {
    const count = config.onePage ? total : Math.max(0, Math.min(limit, total - offset));
    return Array.from({ length: count }, (_, i) => asset(offset + i));
  };
  const handlers = {
    app_get_initial_state: initial,
    app_factory_reset: () => initial(),
    library_choose_folders: (args) => {
      state.folders = args.paths.map((path, i) => ({
        id: `lib-${i}`, name: path.split('/').filter(Boolean).pop(), path, sizeLabel: '12,480 files', selected: true,
        status: 'queued', discovered: 0, indexed: 0,
      }));
      return state.folders;
    },
    library_list_assets: (args) => page(args.offset, args.limit),
    library_remove_folder_index: () => library(),
    library_clean_missing_assets: () => library(),
    library_relocate_folder: () => library(),
    library_rescan_folder: () => library(),
    history_list_recent_searches: () => [],
    history_record_recent_search: () => null,
    history_list_recent_asset_views: () => (config.recentAssets ? [0, 1, 2].map((i) => ({ asset: asset(i), source: 'library', viewedAt: '' })) : []),
    history_record_asset_view: () => null,
    errors_list: () => config.errors ?? [],
    errors_resolve: () => library(),
    errors_retry: () => library(),
    errors_remove_assets: () => library(),
    indexing_start: () => library(),
    indexing_pause: () => summary,
    indexing_resume: () => summary,
    indexing_rebuild_selected: () => library(),
    indexing_embed_missing: () => run(config.embedStatus ?? 'idle'),
    indexing_embed_pause: () => run('paused'),
    indexing_embed_resume: () => run('running'),
    indexing_embed_cancel: () => run('cancelled'),
    models_probe_runtime: runtime,
    models_get_download_status: download,
    models_start_download: download,
    search_text: (args) => page(args.offset, Math.min(args.limit, 24)),
    search_image: (args) => page(0, Math.min(args.limit, 12)),
    settings_update_model_runtime: (args) => {
      if (args.update?.selectedDefaultProfileId) state.selectedProfile = args.update.selectedDefaultProfileId;
      return { selectedDefaultProfileId: state.selectedProfile, selectedRuntimeProviderId: 'cpu' };
    },
    settings_update_model_routes: () => [],
    app_reveal_path: (args) => args.path,
    asset_reveal_in_folder: (args) => args.assetId,
    asset_copy_path: (args) => `/home/designer/Projects/asset_${args.assetId}.jpg`,
    'shell:update_check': () => null,
    'shell:app_version': () => appVersion,
    'shell:app_name': () => 'Quorvel',
    'shell:open_dialog': () => config.dialogAnswer ?? null,
  };
  const failures = config.failures ?? {};
  const listeners = new Map();
  window.__QUORVEL_BRIDGE__ = {
    async invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (failures[cmd]) throw new Error(failures[cmd]);
      const handler = handlers[cmd];
      if (!handler) throw new Error(`Command ${cmd} not found`);
      return handler(args ?? {});
    },
    listen(channel, handler) {
      const set = listeners.get(channel) ?? new Set();
      set.add(handler);
      listeners.set(channel, set);
      return () => set.delete(handler);
    },
    __emit(channel, payload) {
      for (const handler of listeners.get(channel) ?? []) handler(payload);
    },
    // What the back end answers from now on, as its catalogue changes under
    // the events a test sends.
    __setLibrary(library) {
      if (library.summary) Object.assign(summary, library.summary);
      if (library.folders) state.folders = library.folders;
    },
  };
}

// Where a page on a held clock starts: its time moves only by page.clock.runFor.
const heldClockStart = Date.parse('2026-03-02T09:00:00Z');

// clock: 'held' stops the page's clock (timers, animation frames, Date) before
// the page loads; the test moves it with page.clock.runFor.
export async function openPage({ width = 1440, height = 900, bridge = null, locale = 'en-US', reducedMotion = 'no-preference', clock = 'real' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion });
  const page = await context.newPage();
  if (clock === 'held') {
    await context.clock.install({ time: heldClockStart });
    // Nothing runs on the blank page yet, so the jump to the pause fires nothing.
    await context.clock.pauseAt(heldClockStart + 60_000);
  }
  await page.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    let file = join(distDir, decodeURIComponent(url.pathname));
    if (!file.startsWith(distDir) || !existsSync(file) || url.pathname === '/' || url.pathname === '/app' || extname(file) === '') {
      file = join(distDir, 'index.html');
    }
    await route.fulfill({ status: 200, contentType: mimeTypes[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
  await page.addInitScript((lang) => {
    if (!sessionStorage.getItem('__localeSet')) {
      localStorage.setItem('zendrithai.locale', lang);
      sessionStorage.setItem('__localeSet', '1');
    }
  }, locale);
  if (bridge) await page.addInitScript(installFakeBridge, bridge);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (cpuSlowdown > 1) {
    const session = await context.newCDPSession(page);
    await session.send('Emulation.setCPUThrottlingRate', { rate: cpuSlowdown });
  }
  await page.goto(`${origin}/app`);
  return { page, errors, close: () => context.close() };
}

export async function shot(page, name) {
  const size = page.viewportSize();
  const file = join(screenshotDir, `${name}-${size.width}x${size.height}.png`);
  await page.screenshot({ path: file });
  return file;
}

export async function calls(page, cmd) {
  return page.evaluate((name) => (window.__calls ?? []).filter((c) => c.cmd === name).map((c) => c.args), cmd);
}
