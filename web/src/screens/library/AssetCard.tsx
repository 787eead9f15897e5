// One card of the asset grid.
import { memo, type KeyboardEvent } from 'react';
import type { AssetResult } from '../../api/types';
import { AssetPicture } from '../shared/AssetPicture';

export interface AssetCardProps {
  asset: AssetResult;
  selected: boolean;
  onSelect(assetId: string): void;
}

export function formatMatchScore(score: number | null): string | null {
  return typeof score === 'number' && Number.isFinite(score) && score > 0 ? score.toFixed(2) : null;
}

function AssetCardView({ asset, selected, onSelect }: AssetCardProps) {
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onSelect(asset.id);
    }
  };
  const score = formatMatchScore(asset.matchScore);
  return (
    <article
      className={selected ? 'asset-card selected' : 'asset-card'}
      data-asset-id={asset.id}
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      aria-label={asset.fileName}
      onClick={() => onSelect(asset.id)}
      onKeyDown={onKeyDown}
    >
      {/* The key makes a new thumbnail address forget an earlier failure. */}
      <AssetPicture key={asset.thumbnailUrl ?? ''} asset={asset} className="thumb" />
      <div className="asset-body">
        <h3 className="asset-name" title={asset.fileName}>
          {asset.fileName}
        </h3>
        <div className="tag-list">
          {asset.tags.map((tag) => (
            <span key={tag} className="tag">
              {tag}
            </span>
          ))}
        </div>
        <div className="asset-meta">{score ?? ''}</div>
      </div>
    </article>
  );
}

function sameTags(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((tag, i) => tag === b[i]);
}

export function sameCard(a: AssetCardProps, b: AssetCardProps): boolean {
  const x = a.asset;
  const y = b.asset;
  return (
    a.selected === b.selected &&
    a.onSelect === b.onSelect &&
    x.id === y.id &&
    x.fileName === y.fileName &&
    x.kind === y.kind &&
    Object.is(x.matchScore, y.matchScore) &&
    x.modelProfileId === y.modelProfileId &&
    x.path === y.path &&
    x.thumbnailUrl === y.thumbnailUrl &&
    sameTags(x.tags, y.tags)
  );
}

export const AssetCard = memo(AssetCardView, sameCard);
