// An asset's picture: its thumbnail through the shell's image scheme, or the
// swatch of its kind when it has none or the image fails to load. A failed
// address is remembered until the asset gets a different one.
import { useState } from 'react';
import type { AssetResult } from '../../api/types';
import { kindSwatch } from '../library/gridLayout';

export function AssetPicture({ asset, className, url }: { asset: AssetResult; className: string; url?: string }) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const src = url ?? asset.thumbnailUrl;
  if (src && src !== failedUrl) {
    return (
      <img
        className={className}
        src={src}
        alt=""
        loading="lazy"
        decoding="async"
        draggable={false}
        onError={() => setFailedUrl(src)}
      />
    );
  }
  return <span className={`${className} ${asset.kind}`} style={{ background: kindSwatch(asset.kind) }} aria-hidden="true" />;
}
