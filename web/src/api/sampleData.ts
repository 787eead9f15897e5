// What the page shows outside the shell: a fixed sample library, so every
// screen can be seen in an ordinary browser without a back end.
import { builtInModelProfiles, builtInRuntimeProviders, builtInScenarioRoutes } from './catalogue';
import type {
  AssetResult,
  EmbeddingRunSummary,
  IndexingSummary,
  InitialState,
  LibraryState,
  ModelDownloadStatus,
  ModelRuntimeSettings,
  ModelRuntimeStatus,
  SourceFolder,
} from './types';

export const sampleHome = '/home/designer';

function folder(id: string, name: string, sizeLabel: string, selected: boolean, status: string, discovered: number, indexed: number): SourceFolder {
  return { id, name, path: `${sampleHome}/${name}`, sizeLabel, selected, status, discovered, indexed };
}

export function sampleFolders(): SourceFolder[] {
  return [
    folder('projects', 'Projects', '128.4 GB', true, 'indexing', 42182, 12430),
    folder('materials', 'Materials', '64.2 GB', true, 'queued', 26812, 5810),
    folder('downloads', 'Downloads', '42.1 GB', true, 'queued', 18920, 162),
    folder('inspiration', 'Inspiration', '312.8 GB', false, 'paused', 0, 0),
  ];
}

export function sampleSummary(): IndexingSummary {
  return {
    discovered: 101522,
    thumbnails: 34821,
    indexed: 18402,
    pending: 83120,
    errors: 16,
    priorityStrategy: 'Recent projects first',
    isPaused: false,
    errorAssets: 12,
  };
}

function asset(id: string, fileName: string, kind: string, tags: string[], matchScore: number, dir: string): AssetResult {
  return {
    id,
    fileName,
    kind,
    tags,
    matchScore,
    path: `${sampleHome}/${dir}${fileName}`,
    modelProfileId: 'siglip2_base',
    thumbnailPath: null,
  };
}

export function sampleAssets(): AssetResult[] {
  return [
    asset('asset-armchair', 'armchair_cream_boucle.jpg', 'chair', ['chair', 'boucle', 'cream'], 0.92, 'Projects/Residence A/refs/'),
    asset('asset-marble', 'marble_white_vein.png', 'marble', ['marble', 'stone'], 0.91, 'Materials/stone/'),
    asset('asset-room', 'living_room_warm_neutral.jpg', 'room', ['living room', 'warm'], 0.9, 'Projects/Residence A/mood/'),
    asset('asset-lamp', 'paper_pendant_lamp.jpg', 'lamp', ['lighting', 'paper'], 0.89, 'Projects/Hotel Lobby/lighting/'),
    asset('asset-wood', 'oak_wood_grain.jpg', 'wood', ['wood', 'oak'], 0.88, 'Materials/wood/'),
    asset('asset-rug', 'wool_area_rug.jpg', 'rug', ['rug', 'woven'], 0.87, 'Projects/Residence B/products/'),
  ];
}

// The one piece of sample state that changes: only the sample answer of the
// runtime update writes it.
export const sampleSelection: ModelRuntimeSettings = {
  selectedDefaultProfileId: builtInModelProfiles.find((p) => p.id === 'siglip2_base')?.id ?? builtInModelProfiles[0].id,
  selectedRuntimeProviderId: 'cpu',
};

export function resetSampleSelection(): void {
  sampleSelection.selectedDefaultProfileId = 'siglip2_base';
  sampleSelection.selectedRuntimeProviderId = 'cpu';
}

export function sampleInitialState(): InitialState {
  return {
    sourceFolders: sampleFolders(),
    indexingSummary: sampleSummary(),
    modelProfiles: structuredClone(builtInModelProfiles),
    scenarioRoutes: structuredClone(builtInScenarioRoutes),
    runtimeProviders: structuredClone(builtInRuntimeProviders),
    selectedDefaultProfileId: sampleSelection.selectedDefaultProfileId,
    selectedRuntimeProviderId: sampleSelection.selectedRuntimeProviderId,
    databaseStatus: {
      appDataDir: '/tmp/zendrithai',
      sqlitePath: '/tmp/zendrithai/zendrithai.sqlite3',
      thumbnailsDir: '/tmp/zendrithai/thumbnails',
      modelsDir: '/tmp/zendrithai/models',
      vectorStoreDir: '/tmp/zendrithai/vectors',
      appliedMigrations: ['0001_initial'],
    },
  };
}

export function sampleLibraryState(): LibraryState {
  return { sourceFolders: sampleFolders(), indexingSummary: sampleSummary() };
}

export function sampleRunSummary(status: string, reason: string | null = null): EmbeddingRunSummary {
  return {
    attempted: 0,
    completed: 0,
    failed: 0,
    skipped: 0,
    modelProfileId: sampleSelection.selectedDefaultProfileId,
    status,
    reason,
  };
}

export function sampleDownloadStatus(): ModelDownloadStatus {
  return {
    profileId: 'siglip2_base',
    status: 'ready',
    reason: null,
    manifestUrl: '',
    modelAssetsDir: '',
    downloadedBytes: 0,
    totalBytes: null,
    filesCompleted: 0,
    filesTotal: 0,
    currentFile: null,
  };
}

export function sampleRuntimeStatus(): ModelRuntimeStatus {
  const profile =
    builtInModelProfiles.find((p) => p.id === sampleSelection.selectedDefaultProfileId) ??
    builtInModelProfiles.find((p) => p.id === 'siglip2_base')!;
  const files = ['model_manifest.json', 'image_encoder.onnx', 'text_encoder.onnx'];
  return {
    selectedProfileId: profile.id,
    modelName: profile.modelName,
    runtimeProviderId: sampleSelection.selectedRuntimeProviderId,
    modelAssetsDir: `/tmp/zendrithai/models/${profile.id}`,
    available: false,
    status: 'model_files_missing',
    reason: 'Model files are not installed for this profile.',
    embeddingDim: profile.embeddingDim,
    requiredFiles: [...files],
    missingFiles: [...files],
  };
}

// The last non-empty segment of a path split at either separator.
export function folderNameOf(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : 'Folder';
}
