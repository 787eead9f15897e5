// Actions that change the library set, the error list or the whole catalogue.
// They raise a back-end failure to the calling screen; nothing already applied
// is rolled back.
import type { ErrorItem, FactoryResetOptions, LibraryState } from '../../api/types';
import { assetPageSize } from '../constants';
import { mergeFolderRoots, keysNested, normalizeFolderPath } from '../folderPaths';
import { applyAssetPage, applyErrorItems, applyLibraryState, libraryOf } from '../reducers';
import type { Flow, FlowContext } from './context';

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
  // Shows a folder or file in the system's file manager.
  onRevealPath(path: string): Promise<unknown>;
  // Deleting the downloaded model files is the user's explicit choice.
  onFactoryReset(options: FactoryResetOptions): Promise<void>;
}

function isEmbeddingError(item: ErrorItem): boolean {
  return item.id.startsWith('job:') || item.stage.startsWith('embedding');
}

export function createFolderFlow(ws: FlowContext): Flow<FolderActions> {
  const applyLibrary = (library: LibraryState) => ws.applyLibrary(library);
  const nestedAlert = () => ws.deps.alert(ws.deps.translate('common:nestedFolderBlocked'));

  const reloadListing = async () => {
    const page = await ws.api.listAssets(assetPageSize, 0);
    ws.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
  };

  // After assets left the catalogue the list shown is made again the way it
  // was found, so the search bar and the reference chip never stand over a
  // list they did not make: a text search runs again; an image search, whose
  // hits may be among the removed, gives way to the plain listing.
  const reloadShownList = async () => {
    if (ws.state.committedQuery.trim() !== '') {
      ws.set((state) => ({ imageSearchPath: null, searchRequestId: state.searchRequestId + 1 }));
      return;
    }
    ws.set({ imageSearchPath: null });
    await reloadListing();
  };

  const actions: FolderActions = {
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
      await reloadShownList();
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
        ws.resetEmbeddingSeen();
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
      await reloadShownList();
      ws.set({ selectedAssetId: null });
      await ws.refreshRecents();
    },

    onRevealPath: (path) => ws.api.revealPath(path),

    async onFactoryReset(options: FactoryResetOptions) {
      const initial = await ws.api.factoryReset({ includeModels: options.includeModels });
      ws.resetEmbeddingSeen();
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

  return { actions };
}
