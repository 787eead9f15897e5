import type {
  AddLibraryOptions,
  AssetResult,
  DatabaseStatus,
  EmbeddingRunSummary,
  ErrorItem,
  IndexingSummary,
  ModelDownloadStatus,
  ModelProfile,
  ModelRuntimeStatus,
  RuntimeProvider,
  ScenarioRoute,
  SourceFolder,
} from '../api/types';
import type { UpdateInfo } from '../update/updater';

export type Screen = 'home' | 'library' | 'settings';
export const screens: readonly Screen[] = ['home', 'library', 'settings'];

export type OnboardingStep = 1 | 2 | 3;

export type UpdatePhase = 'idle' | 'downloading' | 'readyToRestart' | 'failed';

export interface UpdateAction {
  phase: UpdatePhase;
  // While downloading; each is absent until the install reports it.
  downloadedBytes?: number;
  totalBytes?: number;
  progressPercent?: number;
  // When failed.
  errorMessage?: string;
}

// Everything the page shows. Screens read it and never write it; every change
// goes through the workspace's actions.
export interface WorkspaceState {
  activeScreen: Screen;
  onboardingOpen: boolean;
  onboardingStep: OnboardingStep;
  initialStateLoaded: boolean;
  // null, "timeout", or the error text of the failed start-up request.
  initialStateError: string | null;
  startupAttempt: number;
  updateInfo: UpdateInfo | null;
  updateAction: UpdateAction;
  indexingOptions: AddLibraryOptions;
  selectedAssetId: string | null;
  folders: SourceFolder[];
  assets: AssetResult[];
  hasMoreAssets: boolean;
  isLoadingMore: boolean;
  query: string;
  committedQuery: string;
  searchRequestId: number;
  imageSearchPath: string | null;
  imageDropActive: boolean;
  isSearching: boolean;
  recentSearches: string[];
  recentAssets: AssetResult[];
  errorItems: ErrorItem[];
  newLibraryIds: string[];
  indexingSummary: IndexingSummary;
  databaseStatus: DatabaseStatus | null;
  modelProfiles: ModelProfile[];
  scenarioRoutes: ScenarioRoute[];
  runtimeProviders: RuntimeProvider[];
  selectedDefaultProfileId: string;
  selectedRuntimeProviderId: string;
  modelRuntimeStatus: ModelRuntimeStatus | null;
  modelDownloadStatus: ModelDownloadStatus | null;
  embeddingRun: EmbeddingRunSummary | null;
  embeddingBusy: boolean;
}
