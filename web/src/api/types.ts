// The records the back end answers with and sends in events, as the page reads
// them. Every key is always present in the back end's JSON; optional values
// arrive as null.

export interface AssetResult {
  id: string;
  fileName: string;
  kind: string;
  tags: string[];
  matchScore: number | null;
  path: string;
  modelProfileId: string;
  thumbnailPath: string | null;
  // Added by the page to answers that came from the back end.
  thumbnailUrl?: string;
  localImageUrl?: string;
  // Added by the page: the profile whose stored vector ranked this asset in a
  // similarity answer. Listing and keyword rows carry one fixed
  // modelProfileId whether or not the asset has a vector, so only a ranked
  // answer tells that it has one.
  embeddingProfileId?: string;
}

export interface SourceFolder {
  id: string;
  name: string;
  path: string;
  sizeLabel: string;
  selected: boolean;
  status: string;
  discovered: number;
  indexed: number;
}

export interface ErrorItem {
  id: string;
  libraryId: string | null;
  assetId: string | null;
  path: string | null;
  stage: string;
  errorKind: string;
  message: string;
  status: string;
  attempts: number;
  updatedAt: string;
}

export interface RecentSearch {
  id: string;
  queryText: string | null;
  searchType: string;
  referenceImagePath: string | null;
  resultCount: number;
  lastUsedAt: string;
}

export interface RecentSearchEntry {
  queryText?: string | null;
  searchType: string;
  referenceImagePath?: string | null;
  resultCount: number;
}

export interface RecentAssetView {
  asset: AssetResult;
  source: string;
  viewedAt: string;
}

export interface DatabaseStatus {
  appDataDir: string;
  sqlitePath: string;
  thumbnailsDir: string;
  modelsDir: string;
  vectorStoreDir: string;
  appliedMigrations: string[];
}

export interface IndexingSummary {
  discovered: number;
  thumbnails: number;
  indexed: number;
  pending: number;
  errors: number;
  priorityStrategy: string;
  isPaused: boolean;
  // The failures of `errors` with each asset counted once (a failure about no
  // asset counts on its own): the error list is cut at its limit, so the
  // assets needing attention cannot be counted from it.
  errorAssets: number;
}

export interface LibraryState {
  sourceFolders: SourceFolder[];
  indexingSummary: IndexingSummary;
}

export interface ModelProfile {
  id: string;
  providerType: string;
  modelName: string;
  modelVersion: string;
  displayName: string;
  role: string;
  modalities: string[];
  enabledByDefault: boolean;
  embeddingDim: number | null;
  licenseSummary: string;
  status: string;
}

export interface ScenarioRoute {
  scenario: string;
  label: string;
  primaryProfile: string;
  fallbackProfile: string | null;
  enabled: boolean;
}

export interface RuntimeProvider {
  id: string;
  label: string;
  available: boolean;
}

export interface ModelRuntimeSettings {
  selectedDefaultProfileId: string;
  selectedRuntimeProviderId: string;
}

export interface InitialState extends ModelRuntimeSettings {
  sourceFolders: SourceFolder[];
  indexingSummary: IndexingSummary;
  modelProfiles: ModelProfile[];
  scenarioRoutes: ScenarioRoute[];
  runtimeProviders: RuntimeProvider[];
  databaseStatus: DatabaseStatus;
}

export interface ModelRuntimeStatus {
  selectedProfileId: string;
  modelName: string;
  runtimeProviderId: string;
  modelAssetsDir: string;
  available: boolean;
  status: string;
  reason: string;
  embeddingDim: number | null;
  requiredFiles: string[];
  missingFiles: string[];
}

export interface ModelDownloadStatus {
  profileId: string;
  status: string;
  reason: string | null;
  manifestUrl: string;
  modelAssetsDir: string;
  downloadedBytes: number;
  totalBytes: number | null;
  filesCompleted: number;
  filesTotal: number;
  currentFile: string | null;
}

export interface EmbeddingRunSummary {
  attempted: number;
  completed: number;
  failed: number;
  skipped: number;
  modelProfileId: string | null;
  status: string;
  reason: string | null;
}

export interface AddLibraryOptions {
  priorityStrategy?: string | null;
  skipDuplicates: boolean;
  ignoreTinyImages: boolean;
  lowPowerMode: boolean;
}

export interface FactoryResetOptions {
  includeModels: boolean;
}

export interface ModelRuntimeSettingsUpdate {
  selectedDefaultProfileId?: string | null;
  selectedRuntimeProviderId?: string | null;
}

export interface ModelRouteUpdate {
  scenario: string;
  primaryProfileId: string;
  fallbackProfileId?: string | null;
  enabled: boolean;
}

export type IndexingEvent =
  | { type: 'scan_progress'; discovered: number; totalDiscovered: number; libraryId: string }
  | { type: 'scan_completed'; sourceFolders: SourceFolder[]; indexingSummary: IndexingSummary }
  | { type: 'scan_status_changed'; status: string; isPaused: boolean }
  | { type: 'thumbnail_progress'; completed: number; failed: number }
  | {
      type: 'embedding_progress';
      attempted: number;
      completed: number;
      failed: number;
      skipped: number;
      searchable: number;
      modelProfileId: string | null;
    }
  | { type: 'embedding_completed'; summary: EmbeddingRunSummary }
  | { type: 'embedding_status_changed'; status: string; isPaused: boolean }
  | { type: 'job_error'; jobId: string; assetId: string | null; error: string }
  | { type: 'library_status_changed'; libraryId: string; status: string }
  | { type: 'model_route_changed'; scenario: string; primaryProfileId: string; fallbackProfileId: string | null }
  | { type: 'model_provider_status_changed'; providerId: string; status: string }
  | { type: 'model_download_progress'; status: ModelDownloadStatus }
  | { type: 'search_status'; queryId: string; stage: string };
