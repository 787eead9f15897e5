// Pure state transitions shared by the start-up flow, the search flows and the
// folder actions. Each takes the current state and answers the patch to apply
// (an empty patch when nothing changed).
import type { AssetResult, ErrorItem, IndexingSummary, InitialState, LibraryState, ModelDownloadStatus, SourceFolder } from '../api/types';
import { recentAssetViewLimit } from './constants';
import { sameValue, uniqueById } from './equality';
import type { WorkspaceState } from './types';

type Patch = Partial<WorkspaceState>;

export function applyAssetPage(state: WorkspaceState, list: readonly AssetResult[], more: boolean): Patch {
  const assets = uniqueById(list);
  const patch: Patch = { hasMoreAssets: more };
  if (!sameValue(state.assets, assets)) patch.assets = assets;
  return patch;
}

// The current list, then the extra entries whose id is new, in their order.
export function mergeAssetsById(current: AssetResult[], extra: readonly AssetResult[]): AssetResult[] {
  const ids = new Set(current.map((asset) => asset.id));
  const added: AssetResult[] = [];
  for (const asset of extra) {
    if (ids.has(asset.id)) continue;
    ids.add(asset.id);
    added.push(asset);
  }
  return added.length === 0 ? current : [...current, ...added];
}

// The entries of a similarity answer, each marked with the profile that ranked it.
export function markRanked(hits: readonly AssetResult[]): AssetResult[] {
  return hits.map((hit) => (hit.embeddingProfileId === hit.modelProfileId ? hit : { ...hit, embeddingProfileId: hit.modelProfileId }));
}

// Merges a similarity answer: entries already listed (from the keyword page)
// take the mark of their hit; the others are appended, marked, in their order.
export function mergeRankedHits(current: AssetResult[], hits: readonly AssetResult[]): AssetResult[] {
  const ranked = markRanked(hits);
  const byId = new Map(ranked.map((hit) => [hit.id, hit]));
  let changed = false;
  const marked = current.map((asset) => {
    const hit = byId.get(asset.id);
    if (!hit || asset.embeddingProfileId === hit.embeddingProfileId) return asset;
    changed = true;
    return { ...asset, embeddingProfileId: hit.embeddingProfileId };
  });
  return mergeAssetsById(changed ? marked : current, ranked);
}

export function applyErrorItems(state: WorkspaceState, list: readonly ErrorItem[]): Patch {
  const items = uniqueById(list);
  return sameValue(state.errorItems, items) ? {} : { errorItems: items };
}

function sameSummary(a: IndexingSummary, b: IndexingSummary): boolean {
  return sameValue({ ...a, isPaused: Boolean(a.isPaused) }, { ...b, isPaused: Boolean(b.isPaused) });
}

export function applyLibraryState(state: WorkspaceState, library: LibraryState): Patch {
  const patch: Patch = {};
  if (!sameValue(state.folders, library.sourceFolders)) patch.folders = library.sourceFolders;
  if (!sameSummary(state.indexingSummary, library.indexingSummary)) patch.indexingSummary = library.indexingSummary;
  return patch;
}

// Seen counters of the embedding run, kept outside the drawn state.
export interface EmbeddingSeen {
  completed: number;
  failed: number;
}

// Adds each completion and failure of the run to the summary once, however
// often and in whatever order the counters are reported.
export function applyEmbeddingCounts(
  summary: IndexingSummary,
  seen: EmbeddingSeen,
  completed: number,
  failed: number,
): IndexingSummary {
  const added = Math.max(completed - seen.completed, 0);
  const addedFailed = Math.max(failed - seen.failed, 0);
  seen.completed = Math.max(seen.completed, completed);
  seen.failed = Math.max(seen.failed, failed);
  if (added === 0 && addedFailed === 0) return summary;
  return {
    ...summary,
    indexed: summary.indexed + added,
    errors: summary.errors + addedFailed,
    pending: Math.max(summary.pending - added - addedFailed, 0),
  };
}

// Puts an asset first among the recently viewed, unique by id, at most 8.
export function rememberAssetView(recent: AssetResult[], asset: AssetResult): AssetResult[] {
  return uniqueById([asset, ...recent]).slice(0, recentAssetViewLimit);
}

export function anyFolderIndexing(folders: readonly SourceFolder[]): boolean {
  return folders.some((folder) => folder.status === 'indexing');
}

export function selectedFolderCount(folders: readonly SourceFolder[]): number {
  return folders.filter((folder) => folder.selected).length;
}

export function selectedAsset(state: WorkspaceState): AssetResult | null {
  if (state.selectedAssetId === null) return null;
  return state.assets.find((asset) => asset.id === state.selectedAssetId) ?? null;
}

// Count labels use one fixed grouping (a comma every three digits) whatever
// the system's locale, so parseCountLabel reads back exactly what was written.
export function formatCount(value: number): string {
  const whole = Math.max(0, Math.trunc(value));
  return String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export function formatFileCountLabel(value: number): string {
  return `${formatCount(value)} files`;
}

// The leading number of a label written by formatFileCountLabel, or null.
export function parseCountLabel(label: string): number | null {
  const match = /^\s*(\d{1,3}(?:,\d{3})*|\d+)(?!\d)/.exec(label);
  if (!match) return null;
  return Number(match[1].replace(/,/g, ''));
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

export function libraryOf(initial: InitialState): LibraryState {
  return { sourceFolders: initial.sourceFolders, indexingSummary: initial.indexingSummary };
}

// The download status recorded when a download could not be started.
export function failedDownloadStatus(
  previous: ModelDownloadStatus | null,
  profileId: string,
  modelAssetsDir: string,
  error: unknown,
): ModelDownloadStatus {
  return {
    profileId,
    status: 'failed',
    reason: errorText(error),
    manifestUrl: previous?.manifestUrl ?? '',
    modelAssetsDir,
    downloadedBytes: previous?.downloadedBytes ?? 0,
    totalBytes: previous?.totalBytes ?? null,
    filesCompleted: previous?.filesCompleted ?? 0,
    filesTotal: previous?.filesTotal ?? 0,
    currentFile: null,
  };
}
