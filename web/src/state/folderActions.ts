// Actions that change the library set, the error list, the model selection or
// the whole catalogue. Except for the download retry they raise a back-end
// failure to the calling screen; nothing already applied is rolled back.
import type { ErrorItem, FactoryResetOptions, LibraryState, ModelRuntimeStatus } from '../api/types';
import { assetPageSize } from './constants';
import { mergeFolderRoots, keysNested, normalizeFolderPath } from './folderPaths';
import { applyAssetPage, applyErrorItems, applyLibraryState, errorText, libraryOf } from './reducers';
import type { WorkspaceController } from './workspace';

export interface FolderActions {
  // The wizard's folder choice.
  onAddFolder(): Promise<void>;
  // Run by the wizard's Next on its last step.
  finishOnboarding(): Promise<void>;
  onRemoveFolderIndex(libraryId: string): Promise<void>;
  onRescanFolder(libraryId: string): Promise<void>;
  onRelocateFolder(libraryId: string): Promise<void>;
  onResolveErrors(ids: string[]): Promise<void>;
  onRetryErrors(ids: string[]): Promise<void>;
  onRemoveErrorAssets(ids: string[]): Promise<void>;
  // Never raises: a failed start becomes a "failed" download status.
  onRetryModelDownload(): Promise<void>;
  onSelectDefaultProfile(profileId: string): Promise<void>;
  onSelectRuntimeProvider(providerId: string): Promise<void>;
  // Deleting the downloaded model files is the user's explicit choice.
  onFactoryReset(options: FactoryResetOptions): Promise<void>;
}

function isEmbeddingError(item: ErrorItem): boolean {
  return item.id.startsWith('job:') || item.stage.startsWith('embedding');
}

export function createFolderActions(ws: WorkspaceController): FolderActions {
  const applyLibrary = (library: LibraryState) => ws.applyLibrary(library);
  const nestedAlert = () => ws.deps.alert(ws.deps.translate('common:nestedFolderBlocked'));

  const reloadListing = async () => {
    const page = await ws.api.listAssets(assetPageSize, 0);
    ws.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
  };

  return {
    async onAddFolder() {
      const chosen = await ws.api.openFolderDialog();
      if (chosen.length === 0) return;
      const existing = ws.state.folders.map((folder) => folder.path);
      const merged = mergeFolderRoots(existing, chosen);
      const existingKeys = existing.map(normalizeFolderPath);
      if (merged.length <= existing.length) {
        const nested = chosen.some((path) => {
          const key = normalizeFolderPath(path);
          return existingKeys.some((other) => keysNested(other, key));
        });
        if (nested) nestedAlert();
        return;
      }
      const folders = await ws.api.chooseFolders(merged, ws.state.indexingOptions);
      const keys = new Set(existingKeys);
      const added = folders.filter((folder) => !keys.has(normalizeFolderPath(folder.path)));
      if (added.length === 0) {
        nestedAlert();
        ws.set({ folders });
        return;
      }
      ws.set((state) => {
        const ids = [...state.newLibraryIds];
        for (const folder of added) if (!ids.includes(folder.id)) ids.push(folder.id);
        return {
          newLibraryIds: ids,
          folders,
          assets: [],
          hasMoreAssets: false,
          isLoadingMore: false,
          imageSearchPath: null,
          selectedAssetId: null,
        };
      });
    },

    async finishOnboarding() {
      const state = ws.state;
      const folders = await ws.api.chooseFolders(
        state.folders.map((folder) => folder.path),
        state.indexingOptions,
      );
      ws.set({ folders });
      const ids =
        ws.state.newLibraryIds.length > 0
          ? ws.state.newLibraryIds
          : folders.filter((folder) => folder.status === 'queued' || folder.discovered === 0).map((folder) => folder.id);
      applyLibrary(await ws.api.startIndexing(ids));
      await reloadListing();
      ws.set({ imageSearchPath: null, newLibraryIds: [], onboardingOpen: false, activeScreen: 'home' });
    },

    async onRemoveFolderIndex(libraryId) {
      applyLibrary(await ws.api.removeFolderIndex(libraryId));
      await reloadListing();
      ws.set({ selectedAssetId: null });
      await ws.refreshRecents();
    },

    async onRescanFolder(libraryId) {
      applyLibrary(await ws.api.rescanFolder(libraryId));
      await ws.refreshRecents();
    },

    async onRelocateFolder(libraryId) {
      const path = await ws.api.openSingleFolderDialog();
      if (!path) return;
      applyLibrary(await ws.api.relocateFolder(libraryId, path));
      await ws.refreshRecents();
    },

    async onResolveErrors(ids) {
      const items = await ws.api.resolveErrors(ids);
      ws.set((state) => applyErrorItems(state, items));
      applyLibrary(libraryOf(await ws.api.getInitialState()));
    },

    async onRetryErrors(ids) {
      const given = new Set(ids);
      const state = ws.state;
      const matched = state.errorItems.filter((item) => given.has(item.id));
      let embeddingRelated = matched.filter(isEmbeddingError).length;
      if (embeddingRelated === 0) embeddingRelated = ids.filter((id) => id.startsWith('job:')).length;
      const total = matched.length > 0 ? matched.length : ids.length;
      if (total > 0) {
        ws.set((latest) => ({
          errorItems: latest.errorItems.filter((item) => !given.has(item.id)),
          indexingSummary: {
            ...latest.indexingSummary,
            errors: Math.max(latest.indexingSummary.errors - total, 0),
            pending: latest.indexingSummary.pending + embeddingRelated,
          },
        }));
      }
      if (embeddingRelated > 0) {
        ws.seen.completed = 0;
        ws.seen.failed = 0;
        ws.set((latest) => ({
          embeddingBusy: true,
          embeddingRun: {
            attempted: latest.embeddingRun?.attempted ?? 0,
            completed: latest.embeddingRun?.completed ?? 0,
            failed: latest.embeddingRun?.failed ?? 0,
            skipped: latest.embeddingRun?.skipped ?? 0,
            modelProfileId: latest.embeddingRun?.modelProfileId ?? latest.selectedDefaultProfileId,
            status: 'running',
            reason: null,
          },
        }));
      }
      const items = await ws.api.retryErrors(ids);
      ws.set((latest) => applyErrorItems(latest, items));
      await ws.reloadLibraryAndErrors();
    },

    async onRemoveErrorAssets(ids) {
      applyLibrary(await ws.api.removeErrorAssets(ids));
      await reloadListing();
      ws.set({ selectedAssetId: null });
      await ws.refreshRecents();
    },

    async onRetryModelDownload() {
      ws.autoDownloadFailed = false;
      try {
        const status = await ws.api.startModelDownload();
        ws.set({ modelDownloadStatus: status });
      } catch (error) {
        let runtime: ModelRuntimeStatus | null = ws.state.modelRuntimeStatus;
        if (!runtime) {
          try {
            runtime = await ws.api.probeModelRuntime();
          } catch {
            runtime = null;
          }
        }
        ws.set((state) => {
          const previous = state.modelDownloadStatus;
          return {
            modelDownloadStatus: {
              profileId: runtime?.selectedProfileId ?? state.selectedDefaultProfileId,
              status: 'failed',
              reason: errorText(error),
              manifestUrl: previous?.manifestUrl ?? '',
              modelAssetsDir: runtime?.modelAssetsDir ?? previous?.modelAssetsDir ?? '',
              downloadedBytes: previous?.downloadedBytes ?? 0,
              totalBytes: previous?.totalBytes ?? null,
              filesCompleted: previous?.filesCompleted ?? 0,
              filesTotal: previous?.filesTotal ?? 0,
              currentFile: null,
            },
          };
        });
      }
    },

    async onSelectDefaultProfile(profileId) {
      const settings = await ws.api.updateModelRuntime({ selectedDefaultProfileId: profileId });
      ws.set({
        selectedDefaultProfileId: settings.selectedDefaultProfileId,
        selectedRuntimeProviderId: settings.selectedRuntimeProviderId,
      });
      ws.set({ modelRuntimeStatus: await ws.api.probeModelRuntime() });
    },

    async onSelectRuntimeProvider(providerId) {
      const settings = await ws.api.updateModelRuntime({ selectedRuntimeProviderId: providerId });
      ws.set({
        selectedDefaultProfileId: settings.selectedDefaultProfileId,
        selectedRuntimeProviderId: settings.selectedRuntimeProviderId,
      });
      ws.set({ modelRuntimeStatus: await ws.api.probeModelRuntime() });
    },

    async onFactoryReset(options: FactoryResetOptions) {
      const initial = await ws.api.factoryReset({ includeModels: options.includeModels });
      ws.seen.completed = 0;
      ws.seen.failed = 0;
      ws.set((state) => ({
        ...applyLibraryState(state, libraryOf(initial)),
        modelProfiles: initial.modelProfiles,
        scenarioRoutes: initial.scenarioRoutes,
        runtimeProviders: initial.runtimeProviders,
        databaseStatus: initial.databaseStatus,
        selectedDefaultProfileId: initial.selectedDefaultProfileId,
        selectedRuntimeProviderId: initial.selectedRuntimeProviderId,
        assets: [],
        hasMoreAssets: false,
        isLoadingMore: false,
        isSearching: false,
        imageSearchPath: null,
        selectedAssetId: null,
        recentSearches: [],
        recentAssets: [],
        errorItems: [],
        embeddingRun: null,
        embeddingBusy: false,
        modelRuntimeStatus: null,
        modelDownloadStatus: null,
      }));
      try {
        ws.deps.storage()?.clear();
      } catch {
        // The reload starts afresh either way.
      }
      ws.deps.reload();
    },
  };
}
