// How many assets the failed items are about. The back end lists (and counts
// in the summary's errors) one item per failed stage, so a file whose
// thumbnail and AI indexing both failed is two items but one asset.
import type { ErrorItem } from '../../api/types';

// Distinct assets among the items; an item about no asset (a folder that could
// not be read) counts on its own.
export function distinctAssetCount(items: readonly Pick<ErrorItem, 'id' | 'assetId'>[]): number {
  return new Set(items.map((item) => (item.assetId !== null ? `asset:${item.assetId}` : `item:${item.id}`))).size;
}

// The assets needing attention: those of the listed items, plus the failures
// the summary counts beyond the list (not yet fetched, or past its limit),
// which cannot be told apart and count one each.
export function issueAssetCount(items: readonly Pick<ErrorItem, 'id' | 'assetId'>[], summaryErrors: number): number {
  return distinctAssetCount(items) + Math.max(0, summaryErrors - items.length);
}
