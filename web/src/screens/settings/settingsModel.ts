// The settings screen's derived values, apart from drawing.
import type { ErrorItem, ModelProfile, SourceFolder } from '../../api/types';

export const offeredProfileIds = ['siglip2_base'];

export function selectedProfileOf(profiles: readonly ModelProfile[], selectedId: string): ModelProfile | null {
  return profiles.find((p) => p.id === selectedId) ?? profiles[0] ?? null;
}

export function offeredProfiles(profiles: readonly ModelProfile[]): ModelProfile[] {
  return offeredProfileIds.map((id) => profiles.find((p) => p.id === id)).filter((p): p is ModelProfile => p !== undefined);
}

// The search-mode choices: the selected profile first when it is not among the offered ones.
export function searchModeChoices(profiles: readonly ModelProfile[], selectedId: string): ModelProfile[] {
  const selected = selectedProfileOf(profiles, selectedId);
  const offered = offeredProfiles(profiles);
  if (selected && !offered.some((p) => p.id === selected.id)) return [selected, ...offered];
  if (offered.length > 0) return offered;
  return [...profiles];
}

export interface FolderProgress {
  shown: number;
  total: number;
  percent: number;
}

export function folderProgress(folder: SourceFolder): FolderProgress {
  const done = folder.status === 'ready' || folder.status === 'error';
  const total = Math.max(folder.discovered, folder.indexed);
  const shown = done ? total : folder.indexed;
  return { shown, total, percent: total === 0 ? 0 : Math.round((shown / total) * 100) };
}

export const knownErrorKinds = ['folder_unreadable', 'read_error', 'embedding_error', 'thumbnail_error', 'retry_exhausted'];

// The key of an error item's title, or the text to show in its place.
export function errorItemTitle(item: ErrorItem): { key: string } | { text: string } {
  if (knownErrorKinds.includes(item.errorKind)) return { key: `settings:library.errorKinds.${item.errorKind}` };
  if (item.message) return { text: item.message };
  return { text: item.errorKind.replace(/_/g, ' ') };
}

export function resetBlocked(embeddingBusy: boolean, folders: readonly SourceFolder[]): boolean {
  return embeddingBusy || folders.some((f) => f.status === 'indexing' || f.status === 'paused');
}
