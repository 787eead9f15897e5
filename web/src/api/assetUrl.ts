import type { AssetResult, RecentAssetView } from './types';

// The shell's image scheme. The path goes in whole, one encoded segment per
// path segment, so characters such as "#", "?" and "%" in file names reach the
// shell unchanged; the shell decodes it and checks the resolved file against
// its image scope.
export const imageScheme = 'quorvel-image';

export function assetProtocolUrl(path: string): string {
  const normalized = path.replace(/\\/g, '/');
  const encoded = normalized
    .split('/')
    .map((segment) => encodeURIComponent(segment))
    .join('/');
  return `${imageScheme}://localhost${encoded.startsWith('/') ? '' : '/'}${encoded}`;
}

// The page shows only thumbnails, never the image file itself.
export function withImageUrls(asset: AssetResult): AssetResult {
  const { thumbnailUrl: _thumb, localImageUrl: _local, ...rest } = asset;
  void _thumb;
  void _local;
  const mapped: AssetResult = { ...rest };
  if (asset.thumbnailPath) mapped.thumbnailUrl = assetProtocolUrl(asset.thumbnailPath);
  return mapped;
}

export function withImageUrlsAll(assets: AssetResult[]): AssetResult[] {
  return assets.map(withImageUrls);
}

export function viewWithImageUrls(view: RecentAssetView): RecentAssetView {
  return { ...view, asset: withImageUrls(view.asset) };
}
