// One asynchronous method per back-end command the page calls, plus the three
// native choosers. Inside the shell each method sends exactly its argument
// object; outside it answers from the sample data and sends nothing.
import { i18n } from '../i18n';
import { viewWithImageUrls, withImageUrls, withImageUrlsAll } from './assetUrl';
import { getBridge, isInsideShell } from './bridge';
import { builtInScenarioRoutes } from './catalogue';
import { imageExtensions } from './imageFiles';
import {
  folderNameOf,
  sampleAssets,
  sampleDownloadStatus,
  sampleFolders,
  sampleInitialState,
  sampleLibraryState,
  sampleRunSummary,
  sampleRuntimeStatus,
  sampleSelection,
  sampleSummary,
} from './sampleData';
import { shellOpenDialog, shellOpenUrl, shellRestart, type OpenDialogAnswer } from './shell';
import type {
  AddLibraryOptions,
  AssetResult,
  EmbeddingRunSummary,
  ErrorItem,
  FactoryResetOptions,
  IndexingSummary,
  InitialState,
  LibraryState,
  ModelDownloadStatus,
  ModelRouteUpdate,
  ModelRuntimeSettings,
  ModelRuntimeSettingsUpdate,
  ModelRuntimeStatus,
  RecentAssetView,
  RecentSearch,
  RecentSearchEntry,
  ScenarioRoute,
  SourceFolder,
} from './types';

export const commandNames = {
  getInitialState: 'app_get_initial_state',
  factoryReset: 'app_factory_reset',
  chooseFolders: 'library_choose_folders',
  listAssets: 'library_list_assets',
  removeFolderIndex: 'library_remove_folder_index',
  cleanMissingAssets: 'library_clean_missing_assets',
  relocateFolder: 'library_relocate_folder',
  rescanFolder: 'library_rescan_folder',
  listRecentSearches: 'history_list_recent_searches',
  recordRecentSearch: 'history_record_recent_search',
  listRecentAssetViews: 'history_list_recent_asset_views',
  recordAssetView: 'history_record_asset_view',
  listErrors: 'errors_list',
  resolveErrors: 'errors_resolve',
  retryErrors: 'errors_retry',
  removeErrorAssets: 'errors_remove_assets',
  startIndexing: 'indexing_start',
  pauseIndexing: 'indexing_pause',
  resumeIndexing: 'indexing_resume',
  rebuildSelected: 'indexing_rebuild_selected',
  embedMissing: 'indexing_embed_missing',
  pauseEmbedding: 'indexing_embed_pause',
  resumeEmbedding: 'indexing_embed_resume',
  cancelEmbedding: 'indexing_embed_cancel',
  probeModelRuntime: 'models_probe_runtime',
  getModelDownloadStatus: 'models_get_download_status',
  startModelDownload: 'models_start_download',
  searchText: 'search_text',
  searchImage: 'search_image',
  updateModelRuntime: 'settings_update_model_runtime',
  updateModelRoutes: 'settings_update_model_routes',
  revealPath: 'app_reveal_path',
  revealInFolder: 'asset_reveal_in_folder',
  copyPath: 'asset_copy_path',
} as const;

// Absent values are left out of the argument object, at every depth, rather
// than sent as undefined (which a serializer may turn into null).
function compact<T>(value: T): T {
  if (Array.isArray(value)) return value.map((item) => compact(item)) as T;
  if (value === null || typeof value !== 'object') return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) if (item !== undefined) out[key] = compact(item);
  return out as T;
}

export async function invokeOrFallback<T>(command: string, args: object, sample: () => T): Promise<T> {
  const bridge = getBridge();
  if (!bridge) return sample();
  return (await bridge.invoke(command, compact(args))) as T;
}

function page<T>(items: T[], offset: number, limit: number): T[] {
  return items.slice(offset, offset + limit);
}

function matchesQuery(asset: AssetResult, needle: string): boolean {
  const haystack = [asset.fileName, asset.path, ...asset.tags].join(' ').toLowerCase();
  return haystack.includes(needle);
}

async function mapped(promise: Promise<AssetResult[]>): Promise<AssetResult[]> {
  const assets = await promise;
  return isInsideShell() ? withImageUrlsAll(assets) : assets;
}

function singlePath(answer: OpenDialogAnswer): string | null {
  if (Array.isArray(answer)) return answer.length > 0 ? answer[0] : null;
  return answer ?? null;
}

export const commandApi = {
  getInitialState(): Promise<InitialState> {
    return invokeOrFallback(commandNames.getInitialState, {}, sampleInitialState);
  },

  factoryReset(options: FactoryResetOptions): Promise<InitialState> {
    return invokeOrFallback(commandNames.factoryReset, { options }, () => ({
      ...sampleInitialState(),
      sourceFolders: [],
      indexingSummary: {
        discovered: 0,
        thumbnails: 0,
        indexed: 0,
        pending: 0,
        errors: 0,
        priorityStrategy: 'Recent projects first',
        isPaused: false,
        errorAssets: 0,
      },
    }));
  },

  chooseFolders(paths: string[], options: AddLibraryOptions): Promise<SourceFolder[]> {
    return invokeOrFallback(commandNames.chooseFolders, { paths, options }, () =>
      paths.map((path, index) => ({
        id: `folder-${index}`,
        name: folderNameOf(path),
        path,
        sizeLabel: 'Scanning',
        selected: true,
        status: options.lowPowerMode ? 'paused' : 'queued',
        discovered: 0,
        indexed: 0,
      })),
    );
  },

  removeFolderIndex(libraryId: string): Promise<LibraryState> {
    return invokeOrFallback(commandNames.removeFolderIndex, { libraryId }, () => ({
      sourceFolders: sampleFolders().filter((folder) => folder.id !== libraryId),
      indexingSummary: sampleSummary(),
    }));
  },

  cleanMissingAssets(): Promise<LibraryState> {
    return invokeOrFallback(commandNames.cleanMissingAssets, {}, sampleLibraryState);
  },

  relocateFolder(libraryId: string, newPath: string): Promise<LibraryState> {
    return invokeOrFallback(commandNames.relocateFolder, { libraryId, newPath }, sampleLibraryState);
  },

  rescanFolder(libraryId: string): Promise<LibraryState> {
    return invokeOrFallback(commandNames.rescanFolder, { libraryId }, sampleLibraryState);
  },

  listAssets(limit = 120, offset = 0): Promise<AssetResult[]> {
    return mapped(invokeOrFallback(commandNames.listAssets, { limit, offset }, () => page(sampleAssets(), offset, limit)));
  },

  searchText(query: string, limit = 120, offset = 0, requestId?: number, semanticMode = 'fallback'): Promise<AssetResult[]> {
    const args = {
      query,
      filters: { kinds: [], tags: [] },
      limit,
      offset,
      options: { allowCloudRerank: false, requestId, semanticMode },
    };
    return mapped(
      invokeOrFallback(commandNames.searchText, args, () => {
        const needle = query.trim().toLowerCase();
        const hits = needle === '' ? sampleAssets() : sampleAssets().filter((a) => matchesQuery(a, needle));
        return page(hits, offset, limit);
      }),
    );
  },

  searchImage(imagePath: string, limit = 120): Promise<AssetResult[]> {
    const args = {
      imagePath,
      filters: { kinds: [], tags: [] },
      limit,
      options: { scenario: 'default_image_search', allowCloudRerank: false },
    };
    return mapped(invokeOrFallback(commandNames.searchImage, args, () => sampleAssets().slice(0, limit)));
  },

  listRecentSearches(limit = 20): Promise<RecentSearch[]> {
    return invokeOrFallback(commandNames.listRecentSearches, { limit }, () => []);
  },

  // The entry is the whole argument object, not wrapped in a key.
  recordRecentSearch(entry: RecentSearchEntry): Promise<RecentSearch> {
    return invokeOrFallback(commandNames.recordRecentSearch, entry, () => ({
      id: `${entry.searchType}:${entry.queryText || entry.referenceImagePath || ''}`,
      queryText: entry.queryText ?? null,
      searchType: entry.searchType,
      referenceImagePath: entry.referenceImagePath ?? null,
      resultCount: entry.resultCount,
      lastUsedAt: new Date().toISOString(),
    }));
  },

  async listRecentAssetViews(limit = 12): Promise<RecentAssetView[]> {
    const views = await invokeOrFallback<RecentAssetView[]>(commandNames.listRecentAssetViews, { limit }, () => []);
    return isInsideShell() ? views.map(viewWithImageUrls) : views;
  },

  async recordAssetView(assetId: string, source = 'library'): Promise<RecentAssetView | null> {
    const view = await invokeOrFallback<RecentAssetView | null>(commandNames.recordAssetView, { assetId, source }, () => null);
    return view && isInsideShell() ? viewWithImageUrls(view) : view;
  },

  // The command takes no offset.
  listErrors(limit = 100): Promise<ErrorItem[]> {
    return invokeOrFallback(commandNames.listErrors, { limit }, () => []);
  },

  resolveErrors(ids: string[]): Promise<ErrorItem[]> {
    return invokeOrFallback(commandNames.resolveErrors, { ids }, () => []);
  },

  retryErrors(ids: string[]): Promise<ErrorItem[]> {
    return invokeOrFallback(commandNames.retryErrors, { ids }, () => []);
  },

  removeErrorAssets(ids: string[]): Promise<LibraryState> {
    return invokeOrFallback(commandNames.removeErrorAssets, { ids }, sampleLibraryState);
  },

  startIndexing(libraryIds: string[]): Promise<LibraryState> {
    return invokeOrFallback(commandNames.startIndexing, { libraryIds }, sampleLibraryState);
  },

  pauseIndexing(): Promise<IndexingSummary> {
    return invokeOrFallback(commandNames.pauseIndexing, {}, () => ({ ...sampleSummary(), isPaused: true }));
  },

  resumeIndexing(): Promise<IndexingSummary> {
    return invokeOrFallback(commandNames.resumeIndexing, {}, () => ({ ...sampleSummary(), isPaused: false }));
  },

  embedMissingAssets(): Promise<EmbeddingRunSummary> {
    return invokeOrFallback(commandNames.embedMissing, {}, () => sampleRunSummary('running'));
  },

  pauseEmbedding(): Promise<EmbeddingRunSummary> {
    return invokeOrFallback(commandNames.pauseEmbedding, {}, () => sampleRunSummary('paused'));
  },

  resumeEmbedding(): Promise<EmbeddingRunSummary> {
    return invokeOrFallback(commandNames.resumeEmbedding, {}, () => sampleRunSummary('running'));
  },

  cancelEmbedding(): Promise<EmbeddingRunSummary> {
    return invokeOrFallback(commandNames.cancelEmbedding, {}, () =>
      sampleRunSummary('cancelled', 'Semantic indexing was cancelled.'),
    );
  },

  probeModelRuntime(): Promise<ModelRuntimeStatus> {
    return invokeOrFallback(commandNames.probeModelRuntime, {}, sampleRuntimeStatus);
  },

  getModelDownloadStatus(): Promise<ModelDownloadStatus> {
    return invokeOrFallback(commandNames.getModelDownloadStatus, {}, sampleDownloadStatus);
  },

  startModelDownload(): Promise<ModelDownloadStatus> {
    return invokeOrFallback(commandNames.startModelDownload, {}, sampleDownloadStatus);
  },

  updateModelRuntime(update: ModelRuntimeSettingsUpdate): Promise<ModelRuntimeSettings> {
    return invokeOrFallback(commandNames.updateModelRuntime, { update }, () => {
      if (update.selectedDefaultProfileId != null) sampleSelection.selectedDefaultProfileId = update.selectedDefaultProfileId;
      if (update.selectedRuntimeProviderId != null) sampleSelection.selectedRuntimeProviderId = update.selectedRuntimeProviderId;
      return { ...sampleSelection };
    });
  },

  updateModelRoutes(updates: ModelRouteUpdate[]): Promise<ScenarioRoute[]> {
    return invokeOrFallback(commandNames.updateModelRoutes, { updates }, () =>
      builtInScenarioRoutes.map((route) => {
        const update = updates.find((u) => u.scenario === route.scenario);
        if (!update) return { ...route };
        return {
          ...route,
          primaryProfile: update.primaryProfileId,
          fallbackProfile: update.fallbackProfileId ?? null,
          enabled: update.enabled,
        };
      }),
    );
  },

  revealInFolder(assetId: string): Promise<string> {
    return invokeOrFallback(commandNames.revealInFolder, { assetId }, () => assetId);
  },

  revealPath(path: string): Promise<string> {
    return invokeOrFallback(commandNames.revealPath, { path }, () => path);
  },

  copyAssetPath(assetId: string, knownPath: string): Promise<string> {
    return invokeOrFallback(commandNames.copyPath, { assetId }, () => knownPath);
  },

  async openFolderDialog(): Promise<string[]> {
    if (!isInsideShell()) return sampleFolders().filter((f) => f.selected).map((f) => f.path);
    const answer = await shellOpenDialog({
      title: i18n.t('onboarding:chooseFolders.dialogTitle'),
      directory: true,
      multiple: true,
      canCreateDirectories: false,
    });
    if (Array.isArray(answer)) return answer;
    return answer ? [answer] : [];
  },

  async openSingleFolderDialog(): Promise<string | null> {
    if (!isInsideShell()) return sampleFolders()[0]?.path ?? null;
    return singlePath(
      await shellOpenDialog({
        title: i18n.t('onboarding:chooseFolders.dialogTitle'),
        directory: true,
        multiple: false,
        canCreateDirectories: false,
      }),
    );
  },

  async openImageSearchDialog(): Promise<string | null> {
    if (!isInsideShell()) return sampleAssets()[0]?.path ?? null;
    return singlePath(
      await shellOpenDialog({
        title: i18n.t('library:imageSearchDialogTitle'),
        directory: false,
        multiple: false,
        canCreateDirectories: false,
        filters: [{ name: 'Images', extensions: [...imageExtensions] }],
      }),
    );
  },
};

export type CommandApi = typeof commandApi;

// Inside the shell the system browser opens the address. Outside, a new
// browsing context opened with "noopener" never hands back its window, so the
// missing handle says nothing about whether it opened; only a thrown error
// (a blocked popup in some browsers) falls back to navigating the page.
export async function openExternalUrl(url: string): Promise<void> {
  if (isInsideShell()) {
    await shellOpenUrl(url);
    return;
  }
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch {
    window.location.assign(url);
  }
}

export function restartApplication(): Promise<void> {
  return shellRestart();
}

// Re-exported so screens need one import for the api layer.
export { withImageUrls };
