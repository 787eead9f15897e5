// The results as a virtual grid: only the rows near the view are elements,
// spacers stand for the rest, and a spinner marks a page on its way.
import type { CSSProperties, MutableRefObject } from 'react';
import { AssetCard } from './AssetCard';
import type { GridScrolling } from './useAssetGrid';

export interface AssetGridProps extends GridScrolling {
  selectedId: string | null;
  isLoadingMore: boolean;
  resultsRef: MutableRefObject<HTMLDivElement | null>;
  onSelect(assetId: string): void;
}

export function AssetGrid({ layout, onScroll, onKeyDown, selectedId, isLoadingMore, resultsRef, onSelect }: AssetGridProps) {
  const style = {
    '--virtual-columns': String(layout.columnCount),
    '--virtual-row-height': `${layout.rowHeight}px`,
  } as CSSProperties;
  return (
    <div
      className="library-results"
      ref={resultsRef}
      tabIndex={0}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      onPointerEnter={(event) => event.currentTarget.focus({ preventScroll: true })}
    >
      <div className="asset-virtual-grid" style={style} data-columns={layout.columnCount} data-rows={layout.rowCount}>
        {layout.topSpacerHeight > 0 ? <div className="asset-virtual-spacer" style={{ height: layout.topSpacerHeight }} /> : null}
        {layout.rows.map((row) => (
          <div key={row.rowIndex} className="asset-virtual-row" data-row={row.rowIndex}>
            {row.assets.map((asset) => (
              <AssetCard key={asset.id} asset={asset} selected={asset.id === selectedId} onSelect={onSelect} />
            ))}
          </div>
        ))}
        {layout.bottomSpacerHeight > 0 ? <div className="asset-virtual-spacer" style={{ height: layout.bottomSpacerHeight }} /> : null}
      </div>
      <div className={isLoadingMore ? 'library-load-more loading' : 'library-load-more'} aria-busy={isLoadingMore}>
        <span className="spinner" aria-hidden="true" />
      </div>
    </div>
  );
}
