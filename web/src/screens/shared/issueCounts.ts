// How many assets the failed items are about. The back end lists (and counts
// in the summary's errors) one item per failed stage, so a file whose
// thumbnail and AI indexing both failed is two items but one asset.
import type { ErrorItem, IndexingSummary } from '../../api/types';

// Distinct assets among the items; an item about no asset (a folder that could
// not be read) counts on its own.
export function distinctAssetCount(items: readonly Pick<ErrorItem, 'id' | 'assetId'>[]): number {
  return new Set(items.map((item) => (item.assetId !== null ? `asset:${item.assetId}` : `item:${item.id}`))).size;
}

// The assets needing attention. The list is cut at its limit, so the summary
// counts them; the listed items, the newest failures, count at least as they
// are (the list can be fetched after the summary). The page's own running
// estimates move only `errors` (a new failure may be of an asset already
// counted), so the figure never exceeds that, and with failures counted
// but none of them known yet it is at least 1.
export function issueAssetCount(
  items: readonly Pick<ErrorItem, 'id' | 'assetId'>[],
  summary: Pick<IndexingSummary, 'errors' | 'errorAssets'>,
): number {
  const listed = distinctAssetCount(items);
  if (summary.errors <= 0) return listed;
  return Math.min(summary.errors, Math.max(summary.errorAssets, listed, 1));
}
