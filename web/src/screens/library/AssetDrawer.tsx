// The inspector of one asset beside the grid.
import type { TFunction } from 'i18next';
import { Check, Copy, ExternalLink, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { AssetResult } from '../../api/types';
import { errorText } from '../../state/reducers';
import { copyTextToClipboard } from '../shared/clipboard';
import { prefersReducedMotion } from '../shared/motion';
import { kindSwatch } from './gridLayout';

export interface AssetDrawerProps {
  asset: AssetResult;
  onClose(): void;
  // The workspace's actions; a failure shows in the drawer.
  revealInFolder(assetId: string): Promise<unknown>;
  copyAssetPath(assetId: string, knownPath: string): Promise<string>;
  // Injectable for tests; the default is the clipboard.
  copyText?: (text: string) => Promise<void>;
}

export const copiedResetMs = 1400;

// The back end's answers that mean the file is gone: the drawer's own text
// says so and what to check. Any other cause (no file manager to start, say)
// is shown as the back end gives it, since the file may well exist.
const fileGoneCauses = new Set(['file does not exist', 'asset path not found']);

export function revealFailureText(t: TFunction, error: unknown): string {
  const cause = errorText(error).trim();
  if (cause === '' || fileGoneCauses.has(cause)) return t('library:inspector.actionError');
  return t('settings:revealPathError', { error: cause });
}

export function AssetDrawer({
  asset,
  onClose,
  revealInFolder,
  copyAssetPath,
  copyText = copyTextToClipboard,
}: AssetDrawerProps) {
  const { t } = useTranslation(['library']);
  const imageUrl = asset.thumbnailUrl ?? asset.localImageUrl;
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copyState, setCopyState] = useState<'idle' | 'copying' | 'copied'>('idle');
  const [revealing, setRevealing] = useState(false);
  const copiedTimer = useRef<number | null>(null);
  const generation = useRef(0);

  // A different asset or picture starts from a clean view.
  useEffect(() => {
    generation.current += 1;
    setFailedUrl(null);
    setError(null);
    setCopyState('idle');
    setRevealing(false);
    if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    copiedTimer.current = null;
  }, [asset.id, imageUrl]);
  useEffect(
    () => () => {
      generation.current += 1;
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    },
    [],
  );

  // In the one-column layout the inspector opens below the grid: bring it into view.
  const drawerRef = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function' || !window.matchMedia('(max-width: 1040px)').matches) return;
    drawerRef.current?.scrollIntoView?.({ block: 'nearest', behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }, [asset.id]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const reveal = async () => {
    const run = generation.current;
    setError(null);
    setRevealing(true);
    try {
      await revealInFolder(asset.id);
    } catch (failure) {
      if (run === generation.current) setError(revealFailureText(t, failure));
    } finally {
      if (run === generation.current) setRevealing(false);
    }
  };

  const copyPath = async () => {
    if (copyState === 'copying') return;
    const run = generation.current;
    setError(null);
    setCopyState('copying');
    try {
      const path = await copyAssetPath(asset.id, asset.path);
      await copyText(path);
      if (run !== generation.current) return;
      setCopyState('copied');
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => {
        copiedTimer.current = null;
        setCopyState('idle');
      }, copiedResetMs);
    } catch {
      if (run !== generation.current) return;
      setCopyState('idle');
      setError(t('library:inspector.copyError'));
    }
  };

  const score = typeof asset.matchScore === 'number' && Number.isFinite(asset.matchScore) ? asset.matchScore.toFixed(2) : '';
  return (
    <aside className="asset-drawer" ref={drawerRef} aria-label={asset.fileName}>
      <div className="asset-drawer-head">
        <h2 title={asset.fileName}>{asset.fileName}</h2>
        <button type="button" className="icon-button asset-drawer-close" title={t('library:inspector.close')} aria-label={t('library:inspector.close')} onClick={onClose}>
          <X size={18} />
        </button>
      </div>
      {imageUrl && imageUrl !== failedUrl ? (
        <img className="preview" src={imageUrl} alt="" decoding="async" onError={() => setFailedUrl(imageUrl)} />
      ) : (
        <span className={`preview ${asset.kind}`} style={{ background: kindSwatch(asset.kind) }} aria-hidden="true" />
      )}
      <div className="tag-list">
        {asset.tags.map((tag) => (
          <span key={tag} className="tag">
            {tag}
          </span>
        ))}
      </div>
      <dl className="info-list">
        <div className="info-row">
          <dt>{t('library:inspector.path')}</dt>
          <dd title={asset.path}>{asset.path}</dd>
        </div>
        <div className="info-row">
          <dt>{t('library:inspector.match')}</dt>
          <dd>{score}</dd>
        </div>
        <div className="info-row">
          <dt>{t('library:inspector.model')}</dt>
          <dd title={asset.modelProfileId}>{asset.modelProfileId}</dd>
        </div>
      </dl>
      <div className="action-stack">
        <button type="button" className="button drawer-reveal" disabled={revealing} onClick={() => void reveal()}>
          <ExternalLink size={16} aria-hidden="true" />
          {revealing ? t('library:inspector.opening') : t('library:inspector.revealInFolder')}
        </button>
        <button type="button" className="button drawer-copy" disabled={copyState === 'copying'} onClick={() => void copyPath()}>
          {copyState === 'copied' ? <Check size={16} aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
          {copyState === 'copied' ? t('library:inspector.copied') : t('library:inspector.copyPath')}
        </button>
        {error ? (
          <p className="action-error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
    </aside>
  );
}
