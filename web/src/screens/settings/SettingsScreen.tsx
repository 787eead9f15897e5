// Managing the library and inspecting the local data: folders and their
// actions, failed items, search model and language, data locations with the
// model status, the reset, and the advanced model settings.
import { AlertTriangle, ChevronDown, Cpu, Database, FolderOpen, Languages, Search, Settings as SettingsIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { commandApi } from '../../api/commandApi';
import type { ErrorItem, ModelProfile, SourceFolder } from '../../api/types';
import { setLocale, supportedLocales, resolveLocale } from '../../i18n';
import { isDownloadActiveStatus } from '../../state/constants';
import { errorText } from '../../state/reducers';
import type { SettingsScreenProps } from '../../state/screenProps';
import {
  downloadBytesLabel,
  downloadFileLine,
  downloadPercent,
  missingFileCount,
  modelReadiness,
  modelReadinessPhase,
  numberFormat,
} from '../shared/modelStatus';
import { shortenPathLabel } from '../shared/paths';
import {
  errorItemTitle,
  folderProgress,
  offeredProfiles,
  resetBlocked as isResetBlocked,
  searchModeChoices,
  selectedProfileOf,
} from './settingsModel';
import './settings.css';

export const retryFeedbackLingerMs = 2500;

export interface SettingsScreenExtras {
  // Injectable for tests; the defaults are the window's dialog and the back end.
  confirm?: (message: string) => boolean;
  revealPath?: (path: string) => Promise<unknown>;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

function profileName(t: Translate, profile: ModelProfile): string {
  return t(`models:profiles.${profile.id}.displayName`, { defaultValue: profile.displayName });
}

function profileRole(t: Translate, profile: ModelProfile): string {
  return t(`models:profiles.${profile.id}.role`, { defaultValue: profile.role });
}

export function SettingsScreen(props: SettingsScreenProps & SettingsScreenExtras) {
  const { t: translate, i18n } = useTranslation(['settings', 'common', 'models']);
  const t = translate as unknown as Translate;
  const format = numberFormat(i18n.language);
  const confirm = props.confirm ?? ((message: string) => window.confirm(message));
  const reveal = props.revealPath ?? ((path: string) => commandApi.revealPath(path));
  const { summary, folders, errorItems, embeddingBusy } = props;

  const [actionError, setActionError] = useState<string | null>(null);
  const [busyAction, setBusyAction] = useState<string | null>(null);
  const [resetConfirming, setResetConfirming] = useState(false);
  const [includeModels, setIncludeModels] = useState(false);
  const [retryFeedback, setRetryFeedback] = useState<{ count: number; startedAt: number } | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const runAction = useCallback(async (key: string, step: () => Promise<unknown>) => {
    setActionError(null);
    setBusyAction(key);
    try {
      await step();
    } catch (error) {
      if (mounted.current) setActionError(errorText(error));
    } finally {
      if (mounted.current) setBusyAction(null);
    }
  }, []);

  const showFailure = (error: unknown) => {
    if (mounted.current) setActionError(errorText(error));
  };

  const revealPath = (path: string) => {
    if (!path) return;
    setActionError(null);
    reveal(path).catch((error: unknown) => {
      if (mounted.current) setActionError(t('settings:revealPathError', { error: errorText(error) }));
    });
  };

  const reprocess = (key: string, ids: string[]) => {
    if (ids.length === 0) return;
    setRetryFeedback({ count: ids.length, startedAt: Date.now() });
    void runAction(key, () => props.onRetryErrors(ids));
  };

  // The feedback stays while work goes on and fades 2.5 s after it stops.
  useEffect(() => {
    if (!retryFeedback) return undefined;
    if (actionError) {
      setRetryFeedback(null);
      return undefined;
    }
    if (embeddingBusy || busyAction !== null || summary.pending > 0) return undefined;
    const timer = window.setTimeout(() => setRetryFeedback(null), retryFeedbackLingerMs);
    return () => window.clearTimeout(timer);
  }, [actionError, busyAction, embeddingBusy, summary.pending, retryFeedback]);

  const anyBusy = busyAction !== null;
  const issueCount = summary.errors > 0 ? summary.errors : errorItems.length;
  // The feedback record itself lives while the work goes on and 2.5 s after it
  // stops (below), so the block stays in view for those 2.5 s too.
  const showRetryFeedback = retryFeedback !== null;
  const feedbackCount = summary.pending > 0 ? summary.pending : (retryFeedback?.count ?? 0);
  const blocked = isResetBlocked(embeddingBusy, folders);

  return (
    <div className="page-grid settings-layout">
      <section className="panel span-12 settings-library-panel">
        <div className="panel-head">
          <div>
            <h2>{t('settings:library.title')}</h2>
            <p>{t('settings:library.body')}</p>
          </div>
          <button type="button" className="button primary" onClick={props.onAddFolders}>
            <FolderOpen size={16} aria-hidden="true" />
            {t('common:addLocalFolder')}
          </button>
        </div>
        <h3 className="settings-subtitle">{t('settings:library.addedFolders')}</h3>
        <div className="settings-folder-list">
          {folders.length === 0 ? (
            <div className="settings-empty-folder">
              <strong>{t('settings:library.emptyTitle')}</strong>
              <span>{t('settings:library.emptyBody')}</span>
            </div>
          ) : (
            folders.map((folder) => (
              <FolderRow
                key={folder.id}
                folder={folder}
                busyAction={busyAction}
                format={format}
                onReveal={() => revealPath(folder.path)}
                onRelocate={() => void runAction(`relocate-${folder.id}`, () => props.onRelocateFolder(folder.id))}
                onRescan={() => void runAction(`rescan-${folder.id}`, () => props.onRescanFolder(folder.id))}
                onRemove={() => {
                  if (!confirm(t('settings:library.confirmRemoveFolder', { name: folder.name }))) return;
                  void runAction(`remove-${folder.id}`, () => props.onRemoveFolderIndex(folder.id));
                }}
              />
            ))
          )}
        </div>
        <div className="settings-library-summary">
          <Metric label={t('settings:library.metrics.searchable')} value={format(summary.indexed)} />
          <Metric label={t('settings:library.metrics.pending')} value={format(summary.pending)} />
          <Metric label={t('settings:library.metrics.errors')} value={format(summary.errors)} warning={summary.errors > 0} />
        </div>
        {issueCount > 0 || showRetryFeedback ? (
          <ErrorCard
            items={errorItems}
            issueCount={issueCount}
            showRetryFeedback={showRetryFeedback}
            feedbackCount={feedbackCount}
            pending={summary.pending}
            searchable={summary.indexed}
            busyAction={busyAction}
            onReprocess={reprocess}
            onResolve={(key, ids) => void runAction(key, () => props.onResolveErrors(ids))}
            onRemoveAssets={(key, ids) => void runAction(key, () => props.onRemoveErrorAssets(ids))}
            onReveal={revealPath}
            confirm={confirm}
          />
        ) : null}
      </section>

      <AiSearchPanel {...props} t={t} onFailure={showFailure} />

      <section className="panel span-6 settings-compact-card">
        <CardHead icon={<Database size={18} />} title={t('settings:localData')} body={t('settings:localDataBody')} />
        <LocalData {...props} t={t} onReveal={revealPath} />
        <div className="settings-factory-reset">
          <span className="settings-kicker">{t('settings:factoryReset.kicker')}</span>
          <h3>{t('settings:factoryReset.title')}</h3>
          <p>{t('settings:factoryReset.body')}</p>
          <p className="settings-note">{t('settings:factoryReset.modelNote')}</p>
          <label className="settings-checkbox">
            <input
              type="checkbox"
              checked={includeModels}
              disabled={busyAction === 'factory-reset'}
              onChange={(event) => setIncludeModels(event.target.checked)}
            />
            <span>
              <span>{t('settings:factoryReset.includeModels')}</span>
              <span className="settings-note">{t('settings:factoryReset.includeModelsBody')}</span>
            </span>
          </label>
          {blocked ? (
            <p className="settings-warning" role="status">
              {t('settings:factoryReset.blocked')}
            </p>
          ) : null}
          <div className="settings-reset-actions">
            {resetConfirming && busyAction !== 'factory-reset' ? (
              <button type="button" className="button" onClick={() => setResetConfirming(false)}>
                {t('settings:factoryReset.cancel')}
              </button>
            ) : null}
            <button
              type="button"
              className={resetConfirming ? 'button danger confirming settings-reset-button' : 'button danger settings-reset-button'}
              disabled={anyBusy || blocked}
              onClick={() => {
                if (!resetConfirming) {
                  setActionError(null);
                  setResetConfirming(true);
                  return;
                }
                void runAction('factory-reset', () => props.onFactoryReset({ includeModels }));
              }}
            >
              {busyAction === 'factory-reset'
                ? t('settings:factoryReset.busy')
                : resetConfirming
                  ? t('settings:factoryReset.confirm')
                  : includeModels
                    ? t('settings:factoryReset.actionWithModels')
                    : t('settings:factoryReset.action')}
            </button>
          </div>
        </div>
        {actionError ? (
          <p className="settings-action-error" role="alert">
            {actionError}
          </p>
        ) : null}
      </section>

      <AdvancedPanel {...props} t={t} onFailure={showFailure} />
    </div>
  );
}

function CardHead({ icon, title, body }: { icon: ReactNode; title: string; body: string }) {
  return (
    <div className="card-head">
      <span className="card-icon" aria-hidden="true">
        {icon}
      </span>
      <div>
        <h2>{title}</h2>
        <p>{body}</p>
      </div>
    </div>
  );
}

function Metric({ label, value, warning = false }: { label: string; value: string; warning?: boolean }) {
  return (
    <div className={warning ? 'settings-metric warning' : 'settings-metric'}>
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

function InfoRow({ label, value, tooltip }: { label: string; value: string; tooltip?: string }) {
  return (
    <div className="settings-row settings-info-row">
      <span>{label}</span>
      <strong title={tooltip}>{value}</strong>
    </div>
  );
}

function ButtonRow({ label, value, tooltip, disabled, onClick }: { label: string; value: string; tooltip?: string; disabled?: boolean; onClick(): void }) {
  return (
    <button type="button" className="settings-row settings-row-button" title={tooltip} disabled={disabled} onClick={onClick}>
      <span>{label}</span>
      <strong>{value}</strong>
      <FolderOpen size={16} aria-hidden="true" />
    </button>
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

interface ErrorCardProps {
  items: ErrorItem[];
  issueCount: number;
  showRetryFeedback: boolean;
  feedbackCount: number;
  pending: number;
  searchable: number;
  busyAction: string | null;
  onReprocess(key: string, ids: string[]): void;
  onResolve(key: string, ids: string[]): void;
  onRemoveAssets(key: string, ids: string[]): void;
  onReveal(path: string): void;
  confirm(message: string): boolean;
}

function ErrorCard(p: ErrorCardProps) {
  const { t } = useTranslation(['settings']);
  const anyBusy = p.busyAction !== null;
  const ids = p.items.map((item) => item.id);
  const withAssets = p.items.filter((item) => item.assetId !== null).map((item) => item.id);
  const heading =
    p.issueCount > 0
      ? t('settings:library.errorsSummaryTitle', { count: p.issueCount })
      : t('settings:library.retryFeedbackTitle', { count: p.feedbackCount });
  const body = p.showRetryFeedback
    ? t('settings:library.retryFeedbackBody', { count: p.feedbackCount, pending: p.pending })
    : t('settings:library.errorsSummaryBody', { count: p.issueCount, searchable: p.searchable });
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
              if (!p.confirm(t('settings:library.confirmRemoveFailedAssets', { count: withAssets.length }))) return;
              p.onRemoveAssets('remove-all-error-assets', withAssets);
            }}
          >
            {t('settings:library.actions.removeFailedFromSearch')}
          </button>
        </div>
      ) : null}
      {p.showRetryFeedback ? (
        <div className="settings-retry-feedback" role="status" aria-live="polite">
          <strong>{t('settings:library.retryFeedbackTitle', { count: p.feedbackCount })}</strong>
          <span>{t('settings:library.retryFeedbackDetail', { pending: p.pending })}</span>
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
          <p className="settings-note">{t('settings:library.errorsScrollable', { count: p.items.length })}</p>
        </details>
      ) : null}
    </div>
  );
}

function AiSearchPanel(props: SettingsScreenProps & { t: Translate; onFailure(error: unknown): void }) {
  const { t, i18n } = { t: props.t, i18n: useTranslation().i18n };
  const choices = searchModeChoices(props.modelProfiles, props.selectedDefaultProfileId);
  const selected = selectedProfileOf(props.modelProfiles, props.selectedDefaultProfileId);
  const current = resolveLocale(i18n.language);
  return (
    <section className="panel span-6 settings-compact-card">
      <CardHead icon={<Search size={18} />} title={t('settings:aiSearch')} body={t('settings:aiSearchBody')} />
      <label className="settings-row settings-select-row">
        <span>{t('settings:searchMode')}</span>
        <select
          value={selected?.id ?? ''}
          onChange={(event) => void props.onSelectDefaultProfile(event.target.value).catch(props.onFailure)}
        >
          {choices.map((profile) => (
            <option key={profile.id} value={profile.id}>
              {profileName(t, profile)}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-row settings-language-row">
        <span>{t('settings:language')}</span>
        <div className="segment" role="group" aria-label={t('settings:language')}>
          {supportedLocales.map((locale) => (
            <button
              key={locale}
              type="button"
              className={locale === current ? 'segment-button active' : 'segment-button'}
              aria-pressed={locale === current}
              data-locale={locale}
              onClick={() => void setLocale(locale)}
            >
              <Languages size={15} aria-hidden="true" />
              {t(`models:locale.${locale}`)}
            </button>
          ))}
        </div>
      </div>
      <InfoRow label={t('settings:privacy')} value={t('settings:privacyLocal')} />
    </section>
  );
}

function LocalData(props: SettingsScreenProps & { t: Translate; onReveal(path: string): void }) {
  const { t } = props;
  const { i18n } = useTranslation();
  const runtime = props.runtimeStatus;
  const download = props.downloadStatus;
  const readiness = modelReadiness(runtime, download);
  const phase = modelReadinessPhase(readiness, download);
  const percent = downloadPercent(download);
  const missing = missingFileCount(runtime);
  const active = isDownloadActiveStatus(download?.status);
  const selected = selectedProfileOf(props.modelProfiles, props.selectedDefaultProfileId);
  const modelsDir = runtime?.modelAssetsDir || props.databaseStatus?.modelsDir || '';
  const appDataDir = props.databaseStatus?.appDataDir ?? '';
  const thumbnailsDir = props.databaseStatus?.thumbnailsDir ?? '';
  const modelFilesValue = !runtime
    ? t('common:checking')
    : active
      ? t(`settings:modelStatus.${phase === 'downloading' || phase === 'verifying' || phase === 'installing' || phase === 'queued' ? phase : 'downloading'}Short`, { percent })
      : missing > 0
        ? t('settings:modelFiles.missing', { count: missing })
        : t('settings:modelFiles.installed');
  const fileLine = downloadFileLine(phase, download);
  const [retrying, setRetrying] = useState(false);
  return (
    <>
      <ButtonRow
        label={t('settings:storageLocation')}
        value={appDataDir ? shortenPathLabel(appDataDir) : t('common:checking')}
        tooltip={appDataDir || undefined}
        disabled={!appDataDir}
        onClick={() => props.onReveal(appDataDir)}
      />
      <div className={`settings-model-status-card ${readiness}`} data-phase={phase}>
        <div className="settings-model-status-head">
          <span>{t('settings:modelStatus.title')}</span>
          <strong className="settings-model-phase">{t(`settings:modelStatus.${phase}Label`)}</strong>
        </div>
        <strong className="settings-model-name">{selected ? profileName(t, selected) : props.selectedDefaultProfileId}</strong>
        <p>{t(`settings:modelStatus.${phase}Body`, { count: missing, percent, reason: download?.reason ?? runtime?.reason ?? '' })}</p>
        {active ? (
          <div className="settings-download">
            <div className="progress-track" role="progressbar" aria-label={t('settings:modelStatus.downloadProgress')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
              <span className="progress-fill" style={{ width: `${percent}%` }} />
            </div>
            <div className="settings-download-line">
              <span>{downloadBytesLabel(download, i18n.language)}</span>
              <span>{percent}%</span>
            </div>
            <span className="settings-note">{t(`settings:${fileLine.key}`, { file: fileLine.file })}</span>
          </div>
        ) : null}
        {readiness === 'missing' && missing > 0 ? <p className="settings-note">{t('settings:modelStatus.filesMissing', { count: missing })}</p> : null}
        {readiness === 'failed' ? (
          <button
            type="button"
            className="button primary"
            disabled={retrying}
            onClick={() => {
              setRetrying(true);
              void props.onRetryModelDownload().finally(() => setRetrying(false));
            }}
          >
            {t('settings:modelStatus.retry')}
          </button>
        ) : null}
      </div>
      <ButtonRow
        label={t('settings:summary.modelFiles')}
        value={modelFilesValue}
        tooltip={modelsDir || undefined}
        disabled={!modelsDir}
        onClick={() => props.onReveal(modelsDir)}
      />
      <ButtonRow
        label={t('settings:cache')}
        value={thumbnailsDir ? shortenPathLabel(thumbnailsDir) : t('common:checking')}
        tooltip={thumbnailsDir || undefined}
        disabled={!thumbnailsDir}
        onClick={() => props.onReveal(thumbnailsDir)}
      />
    </>
  );
}

function AdvancedPanel(props: SettingsScreenProps & { t: Translate; onFailure(error: unknown): void }) {
  const { t } = props;
  const selected = selectedProfileOf(props.modelProfiles, props.selectedDefaultProfileId);
  const provider = props.runtimeProviders.find((p) => p.id === props.selectedRuntimeProviderId);
  const offered = offeredProfiles(props.modelProfiles);
  const none = t('common:none');
  const modalities = selected?.modalities.length
    ? selected.modalities.map((m) => t(`models:modalities.${m}`, { defaultValue: m })).join(' + ')
    : none;
  return (
    <details className="panel span-12 settings-advanced-settings-panel">
      <summary>
        <span className="card-icon" aria-hidden="true">
          <SettingsIcon size={18} />
        </span>
        <span className="settings-advanced-titles">
          <strong>{t('settings:advanced.title')}</strong>
          <span>{t('settings:advanced.body')}</span>
        </span>
        <ChevronDown size={18} className="settings-advanced-chevron" aria-hidden="true" />
      </summary>
      <div className="settings-advanced-body">
        <div className="settings-advanced-current">
          <div>
            <span className="settings-note">{t('settings:fields.model')}</span>
            <strong>{selected ? profileName(t, selected) : none}</strong>
            {selected ? <span className="settings-note">{profileRole(t, selected)}</span> : null}
          </div>
          <div>
            <span className="settings-note">{t('settings:runtimeProvider')}</span>
            <strong>{provider ? provider.label : props.selectedRuntimeProviderId}</strong>
          </div>
        </div>
        <h3 className="settings-subtitle">{t('settings:modelProfiles')}</h3>
        <div className="settings-profile-list">
          {offered.map((profile) => (
            <button
              key={profile.id}
              type="button"
              data-profile-id={profile.id}
              className={profile.id === selected?.id ? 'settings-profile selected' : 'settings-profile'}
              onClick={() => void props.onSelectDefaultProfile(profile.id).catch(props.onFailure)}
            >
              <strong>{profileName(t, profile)}</strong>
              <span>{profileRole(t, profile)}</span>
            </button>
          ))}
        </div>
        <h3 className="settings-subtitle">{t('settings:runtimeProvider')}</h3>
        <div className="segment">
          {props.runtimeProviders
            .filter((p) => p.id !== 'coreml')
            .map((p) => (
              <button
                key={p.id}
                type="button"
                data-provider-id={p.id}
                className={p.id === props.selectedRuntimeProviderId ? 'segment-button active' : 'segment-button'}
                disabled={!p.available}
                title={p.available ? p.label : t('settings:unavailableProvider', { provider: p.label })}
                onClick={() => void props.onSelectRuntimeProvider(p.id).catch(props.onFailure)}
              >
                <Cpu size={15} aria-hidden="true" />
                {p.label}
              </button>
            ))}
        </div>
        <div className="settings-info-list">
          <InfoRow label={t('settings:fields.model')} value={selected?.modelName || none} />
          <InfoRow label={t('settings:fields.version')} value={selected?.modelVersion || none} />
          <InfoRow label={t('settings:fields.dimensions')} value={selected?.embeddingDim != null ? String(selected.embeddingDim) : none} />
          <InfoRow label={t('settings:fields.modalities')} value={modalities} />
          <InfoRow label={t('settings:scenarioRoutes')} value={String(props.scenarioRoutes.filter((r) => r.enabled).length)} />
        </div>
      </div>
    </details>
  );
}
