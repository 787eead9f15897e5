// The failed items: retry, ignore or remove them all or one by one, and the
// feedback while a retry is being worked through.
import { AlertTriangle, FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ErrorItem } from '../../api/types';
import { countText } from '../../i18n';
import { distinctAssetCount } from '../shared/issueCounts';
import { shortenPathLabel } from '../shared/paths';
import { errorItemTitle } from './settingsModel';

export interface ErrorCardProps {
  items: ErrorItem[];
  issueCount: number;
  showRetryFeedback: boolean;
  feedbackCount: number;
  pending: number;
  searchable: number;
  // Failed items the back end holds, of which `items` may list only the first.
  itemTotal: number;
  // Counts are shown with the digit grouping of the language.
  format(value: number): string;
  busyAction: string | null;
  onReprocess(key: string, ids: string[]): void;
  onResolve(key: string, ids: string[]): void;
  onRemoveAssets(key: string, ids: string[]): void;
  onReveal(path: string): void;
  confirm(message: string): boolean;
}

export function ErrorCard(p: ErrorCardProps) {
  const { t, i18n } = useTranslation(['settings']);
  const language = i18n.language;
  const anyBusy = p.busyAction !== null;
  const ids = p.items.map((item) => item.id);
  const itemsWithAssets = p.items.filter((item) => item.assetId !== null);
  const withAssets = itemsWithAssets.map((item) => item.id);
  const heading =
    p.issueCount > 0
      ? countText(t, 'settings:library.errorsSummaryTitle', p.issueCount, language)
      : countText(t, 'settings:library.retryFeedbackTitle', p.feedbackCount, language);
  const body = p.showRetryFeedback
    ? countText(t, 'settings:library.retryFeedbackBody', p.pending, language, { pending: p.format(p.pending) })
    : countText(t, 'settings:library.errorsSummaryBody', p.issueCount, language, { searchable: p.format(p.searchable) });
  return (
    <div className="settings-more-card warning settings-error-management-card">
      <div className="settings-error-head">
        <AlertTriangle size={18} aria-hidden="true" />
        <div>
          <h3>{heading}</h3>
          <p>{body}</p>
        </div>
      </div>
      {p.items.length > 0 ? (
        <div className="settings-error-toolbar">
          <button type="button" className="button" disabled={anyBusy || ids.length === 0} onClick={() => p.onReprocess('retry-all-errors', ids)}>
            {p.busyAction === 'retry-all-errors' ? t('settings:library.actions.reprocessing') : t('settings:library.actions.retryAll')}
          </button>
          <button type="button" className="button" disabled={anyBusy || ids.length === 0} onClick={() => p.onResolve('resolve-all-errors', ids)}>
            {t('settings:library.actions.ignoreAll')}
          </button>
          <button
            type="button"
            className="button danger"
            disabled={anyBusy || withAssets.length === 0}
            onClick={() => {
              if (!p.confirm(countText(t, 'settings:library.confirmRemoveFailedAssets', distinctAssetCount(itemsWithAssets), language))) return;
              p.onRemoveAssets('remove-all-error-assets', withAssets);
            }}
          >
            {t('settings:library.actions.removeFailedFromSearch')}
          </button>
        </div>
      ) : null}
      {p.showRetryFeedback ? (
        <div className="settings-retry-feedback" role="status" aria-live="polite">
          <strong>{countText(t, 'settings:library.retryFeedbackTitle', p.feedbackCount, language)}</strong>
          <span>{countText(t, 'settings:library.retryFeedbackDetail', p.pending, language, { pending: p.format(p.pending) })}</span>
        </div>
      ) : null}
      {p.items.length > 0 ? (
        <details className="settings-error-details">
          <summary>{t('settings:library.actions.showIssueDetails')}</summary>
          <ul className="settings-error-list">
            {p.items.map((item) => {
              const title = errorItemTitle(item);
              return (
                <li key={item.id} className="settings-error-row" data-error-id={item.id}>
                  <AlertTriangle size={16} className="settings-error-icon" aria-hidden="true" />
                  <div className="settings-error-text">
                    <strong>{'key' in title ? t(title.key) : title.text}</strong>
                    <span className="settings-error-path">
                      {item.path ? (
                        <>
                          <span title={item.path}>{shortenPathLabel(item.path)}</span>
                          <button
                            type="button"
                            className="settings-open-folder"
                            aria-label={t('settings:library.actions.openFileLocation')}
                            title={t('settings:library.actions.openFileLocation')}
                            disabled={anyBusy}
                            onClick={() => p.onReveal(item.path ?? '')}
                          >
                            <FolderOpen size={14} aria-hidden="true" />
                          </button>
                        </>
                      ) : (
                        <span>{item.message}</span>
                      )}
                    </span>
                  </div>
                  <div className="settings-error-actions">
                    <button type="button" className="button small" disabled={anyBusy} onClick={() => p.onReprocess(`retry-${item.id}`, [item.id])}>
                      {p.busyAction === `retry-${item.id}` ? t('settings:library.actions.reprocessing') : t('settings:library.actions.retry')}
                    </button>
                    {item.assetId !== null ? (
                      <button type="button" className="button small" onClick={() => p.onRemoveAssets(`remove-error-${item.id}`, [item.id])}>
                        {t('settings:library.actions.removeAsset')}
                      </button>
                    ) : null}
                    <button type="button" className="button small ghost" onClick={() => p.onResolve(`resolve-${item.id}`, [item.id])}>
                      {t('settings:library.actions.ignore')}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
          <p className="settings-note">
            {p.itemTotal > p.items.length
              ? t('settings:library.errorsTruncated', { shown: p.format(p.items.length), total: p.format(p.itemTotal) })
              : countText(t, 'settings:library.errorsScrollable', p.items.length, language)}
          </p>
        </details>
      ) : null}
    </div>
  );
}
