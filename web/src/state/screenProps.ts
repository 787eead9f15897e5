// What the workspace hands to each screen. The screens hold only view state of
// their own; every datum they show and every action they trigger comes from here.
import type {
  AddLibraryOptions,
  AssetResult,
  DatabaseStatus,
  ErrorItem,
  FactoryResetOptions,
  IndexingSummary,
  ModelDownloadStatus,
  ModelProfile,
  ModelRuntimeStatus,
  RuntimeProvider,
  ScenarioRoute,
  SourceFolder,
} from '../api/types';
import type { UpdateInfo } from '../update/updater';
import type { OnboardingStep, Screen, UpdateAction } from './types';

export interface HomeScreenProps {
  errorItems: ErrorItem[];
  folderCount: number;
  folders: SourceFolder[];
  initialStateError: string | null;
  initialStateLoaded: boolean;
  indexingActive: boolean;
  indexingSummary: IndexingSummary;
  modelDownloadStatus: ModelDownloadStatus | null;
  modelRuntimeStatus: ModelRuntimeStatus | null;
  recentAssets: AssetResult[];
  recentSearches: string[];
  onAddFolders(): void;
  onGoToLibrary(): void;
  onGoToIndexing(): void;
  onImageSearch(): Promise<void>;
  onSearch(text: string): void;
  onRetryInitialState(): void;
  onRetryModelDownload(): Promise<void>;
}

export interface LibraryScreenProps {
  assets: AssetResult[];
  // The summary's discovered count: files the catalogue holds, searchable by keyword.
  catalogued: number;
  modelDownloadStatus: ModelDownloadStatus | null;
  modelRuntimeStatus: ModelRuntimeStatus | null;
  hasMoreAssets: boolean;
  imageSearchActive: boolean;
  imageDropActive: boolean;
  imageSearchLabel: string;
  isLoadingMore: boolean;
  // Also true while a deferred list update is pending.
  isSearching: boolean;
  query: string;
  selectedAsset: AssetResult | null;
  onAddFolders(): void;
  onQueryChange(text: string): void;
  onImageSearch(): Promise<void>;
  onImageDrop(path: string): Promise<void>;
  onClearImageSearch(): void;
  onLoadMoreAssets(): Promise<void>;
  onSelectAsset(assetId: string): void;
  onCloseInspector(): void;
  // The inspector's buttons; they raise the back end's failure.
  onRevealAsset(assetId: string): Promise<unknown>;
  onCopyAssetPath(assetId: string, knownPath: string): Promise<string>;
}

export interface SettingsScreenProps {
  databaseStatus: DatabaseStatus | null;
  embeddingBusy: boolean;
  errorItems: ErrorItem[];
  folders: SourceFolder[];
  downloadStatus: ModelDownloadStatus | null;
  modelProfiles: ModelProfile[];
  runtimeProviders: RuntimeProvider[];
  runtimeStatus: ModelRuntimeStatus | null;
  scenarioRoutes: ScenarioRoute[];
  selectedDefaultProfileId: string;
  selectedRuntimeProviderId: string;
  summary: IndexingSummary;
  onAddFolders(): void;
  // These raise the back end's failure; the screen shows it.
  onRelocateFolder(libraryId: string): Promise<void>;
  onRemoveFolderIndex(libraryId: string): Promise<void>;
  onRescanFolder(libraryId: string): Promise<void>;
  onRetryErrors(ids: string[]): Promise<void>;
  onResolveErrors(ids: string[]): Promise<void>;
  onRemoveErrorAssets(ids: string[]): Promise<void>;
  onRetryModelDownload(): Promise<void>;
  onFactoryReset(options: FactoryResetOptions): Promise<void>;
  onSelectDefaultProfile(profileId: string): Promise<void>;
  onSelectRuntimeProvider(providerId: string): Promise<void>;
  // Shows a folder in the file manager; raises the back end's failure.
  onRevealPath(path: string): Promise<unknown>;
}

export interface OnboardingModalProps {
  folders: SourceFolder[];
  indexingOptions: AddLibraryOptions;
  open: boolean;
  step: OnboardingStep;
  // Failures of these are not shown; the wizard stays on its step.
  onAddFolder(): Promise<void>;
  onIndexingOptionsChange(options: AddLibraryOptions): void;
  onBack(): void;
  onClose(): void;
  onNext(): Promise<void>;
}

export interface WorkspaceShellProps {
  activeScreen: Screen;
  onScreenChange(screen: Screen): void;
  onAddFolders(): void;
  // Whether any folder is added: the library's subtitle asks for folders only without one.
  hasFolders: boolean;
  // Given only while a newer release is known.
  onOpenUpdate?: () => void;
  updateAction: UpdateAction;
  updateInfo: UpdateInfo | null;
  children?: import('react').ReactNode;
}
