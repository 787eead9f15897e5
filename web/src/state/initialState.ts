import { builtInModelProfiles, builtInRuntimeProviders, builtInScenarioRoutes } from '../api/catalogue';
import {
  defaultIndexingOptions,
  defaultIndexingSummary,
  defaultProfileId,
  defaultRuntimeProviderId,
} from './constants';
import type { WorkspaceState } from './types';

export function createInitialWorkspaceState(recentSearches: string[] = []): WorkspaceState {
  return {
    activeScreen: 'home',
    onboardingOpen: false,
    onboardingStep: 1,
    initialStateLoaded: false,
    initialStateError: null,
    startupAttempt: 0,
    updateInfo: null,
    updateAction: { phase: 'idle' },
    indexingOptions: { ...defaultIndexingOptions },
    selectedAssetId: null,
    folders: [],
    assets: [],
    hasMoreAssets: false,
    isLoadingMore: false,
    query: '',
    committedQuery: '',
    searchRequestId: 0,
    imageSearchPath: null,
    imageDropActive: false,
    isSearching: false,
    recentSearches,
    recentAssets: [],
    errorItems: [],
    newLibraryIds: [],
    indexingSummary: { ...defaultIndexingSummary },
    databaseStatus: null,
    modelProfiles: builtInModelProfiles,
    scenarioRoutes: builtInScenarioRoutes,
    runtimeProviders: builtInRuntimeProviders,
    selectedDefaultProfileId: defaultProfileId,
    selectedRuntimeProviderId: defaultRuntimeProviderId,
    modelRuntimeStatus: null,
    modelDownloadStatus: null,
    embeddingRun: null,
    embeddingBusy: false,
  };
}
