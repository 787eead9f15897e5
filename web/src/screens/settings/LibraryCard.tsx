// The library card: the added folders with their actions, the searchable,
// pending and error counts, and the card of failed items.
import { ChevronDown, FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SourceFolder } from '../../api/types';
import type { SettingsScreenProps } from '../../state/screenProps';
import { ErrorCard } from './ErrorCard';
import { Metric, type Translate } from './settingsParts';
import { folderProgress } from './settingsModel';

export interface LibraryCardProps
  extends Pick<
    SettingsScreenProps,
    'folders' | 'summary' | 'errorItems' | 'onAddFolders' | 'onRelocateFolder' | 'onRescanFolder' | 'onRemoveFolderIndex' | 'onResolveErrors' | 'onRemoveErrorAssets'
  > {
  busyAction: string | null;
  issueCount: number;
  showRetryFeedback: boolean;
  feedbackCount: number;
  format(value: number): string;
  // Runs one back-end action under its busy key; a failure shows on the screen.
  runAction(key: string, step: () => Promise<unknown>): void;
  onReprocess(key: string, ids: string[]): void;
  onReveal(path: string): void;
  confirm(message: string): boolean;
}

export function LibraryCard(p: LibraryCardProps) {
  const { t: translate } = useTranslation(['settings', 'common']);
  const t = translate as unknown as Translate;
  return (
    <section className="panel span-12 settings-library-panel">
      <div className="panel-head">
        <div>
          <h2>{t('settings:library.title')}</h2>
          <p>{t('settings:library.body')}</p>
        </div>
        <button type="button" className="button primary" onClick={p.onAddFolders}>
          <FolderOpen size={16} aria-hidden="true" />
          {t('common:addLocalFolder')}
        </button>
      </div>
      <h3 className="settings-subtitle">{t('settings:library.addedFolders')}</h3>
      <div className="settings-folder-list">
        {p.folders.length === 0 ? (
          <div className="settings-empty-folder">
            <strong>{t('settings:library.emptyTitle')}</strong>
            <span>{t('settings:library.emptyBody')}</span>
          </div>
        ) : (
          p.folders.map((folder) => (
            <FolderRow
              key={folder.id}
              folder={folder}
              busyAction={p.busyAction}
              format={p.format}
              onReveal={() => p.onReveal(folder.path)}
              onRelocate={() => p.runAction(`relocate-${folder.id}`, () => p.onRelocateFolder(folder.id))}
              onRescan={() => p.runAction(`rescan-${folder.id}`, () => p.onRescanFolder(folder.id))}
              onRemove={() => {
                if (!p.confirm(t('settings:library.confirmRemoveFolder', { name: folder.name }))) return;
                p.runAction(`remove-${folder.id}`, () => p.onRemoveFolderIndex(folder.id));
              }}
            />
          ))
        )}
      </div>
      <div className="settings-library-summary">
        <Metric label={t('settings:library.metrics.searchable')} value={p.format(p.summary.indexed)} />
        <Metric label={t('settings:library.metrics.pending')} value={p.format(p.summary.pending)} />
        <Metric label={t('settings:library.metrics.errors')} value={p.format(p.summary.errors)} warning={p.summary.errors > 0} />
      </div>
      {p.issueCount > 0 || p.showRetryFeedback ? (
        <ErrorCard
          items={p.errorItems}
          issueCount={p.issueCount}
          showRetryFeedback={p.showRetryFeedback}
          feedbackCount={p.feedbackCount}
          pending={p.summary.pending}
          searchable={p.summary.indexed}
          itemTotal={p.summary.errors}
          format={p.format}
          busyAction={p.busyAction}
          onReprocess={p.onReprocess}
          onResolve={(key, ids) => p.runAction(key, () => p.onResolveErrors(ids))}
          onRemoveAssets={(key, ids) => p.runAction(key, () => p.onRemoveErrorAssets(ids))}
          onReveal={p.onReveal}
          confirm={p.confirm}
        />
      ) : null}
    </section>
  );
}

interface FolderRowProps {
  folder: SourceFolder;
  busyAction: string | null;
  format(value: number): string;
  onReveal(): void;
  onRelocate(): void;
  onRescan(): void;
  onRemove(): void;
}

function FolderRow({ folder, busyAction, format, onReveal, onRelocate, onRescan, onRemove }: FolderRowProps) {
  const { t } = useTranslation(['settings']);
  const progress = folderProgress(folder);
  const removing = busyAction === `remove-${folder.id}`;
  const anyBusy = busyAction !== null;
  return (
    <div className={removing ? 'settings-folder-row is-processing' : 'settings-folder-row'} data-folder-id={folder.id} data-status={folder.status}>
      <span className="settings-folder-icon" aria-hidden="true">
        <FolderOpen size={18} />
      </span>
      <div className="settings-folder-main">
        <strong className="settings-folder-name">{folder.name}</strong>
        <span className="settings-folder-path">
          <span title={folder.path}>{folder.path}</span>
          <button
            type="button"
            className="settings-open-folder"
            aria-label={`${t('settings:library.actions.openFolder')}: ${folder.name}`}
            title={`${t('settings:library.actions.openFolder')}: ${folder.name}`}
            onClick={onReveal}
          >
            <FolderOpen size={14} aria-hidden="true" />
          </button>
        </span>
        {removing ? (
          <span className="settings-folder-status" role="status" aria-live="polite">
            {t('settings:library.actions.removingFolder')}
          </span>
        ) : null}
        <div className="progress-track thin" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress.percent}>
          <span className="progress-fill" style={{ width: `${progress.percent}%` }} />
        </div>
      </div>
      <span className="settings-folder-count" data-percent={progress.percent}>
        {format(progress.shown)} / {format(progress.total)}
      </span>
      <div className="settings-folder-actions" role="group" aria-label={t('settings:library.folderMenu')}>
        {folder.status === 'missing' ? (
          <button type="button" className="button" disabled={anyBusy} onClick={onRelocate}>
            {busyAction === `relocate-${folder.id}` ? t('settings:library.actions.locatingFolder') : t('settings:library.actions.relocate')}
          </button>
        ) : null}
        <details className="settings-folder-menu">
          <summary className="button">
            {t('settings:library.actions.manage')}
            <ChevronDown size={14} aria-hidden="true" />
          </summary>
          <div className="settings-folder-menu-list">
            <button type="button" className="button" disabled={anyBusy} onClick={onRescan}>
              {busyAction === `rescan-${folder.id}` ? t('settings:library.actions.checkingFolder') : t('settings:library.actions.rescan')}
            </button>
            <button type="button" className="button danger" disabled={anyBusy} onClick={onRemove}>
              {removing ? t('settings:library.actions.removingFolder') : t('settings:library.actions.removeFolderIndex')}
            </button>
          </div>
        </details>
      </div>
    </div>
  );
}
