// The local data card: where the app keeps its data, the model's status with
// its download, the thumbnail cache, the reset, and the last action's failure.
import { Database } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { countText } from '../../i18n';
import { isDownloadActiveStatus } from '../../state/constants';
import type { SettingsScreenProps } from '../../state/screenProps';
import {
  downloadFileLine,
  downloadPercent,
  missingFileCount,
  modelBody,
  modelReadiness,
  modelReadinessPhase,
  numberFormat,
} from '../shared/modelStatus';
import { DownloadProgress } from '../shared/DownloadProgress';
import { shortenPathLabel } from '../shared/paths';
import { ButtonRow, CardHead, profileName, type Translate } from './settingsParts';
import { selectedProfileOf } from './settingsModel';

export interface LocalDataCardProps
  extends Pick<
    SettingsScreenProps,
    | 'databaseStatus'
    | 'downloadStatus'
    | 'modelProfiles'
    | 'runtimeStatus'
    | 'selectedDefaultProfileId'
    | 'onRetryModelDownload'
    | 'onFactoryReset'
  > {
  actionError: string | null;
  busyAction: string | null;
  resetBlocked: boolean;
  onReveal(path: string): void;
  onClearError(): void;
  runAction(key: string, step: () => Promise<unknown>): void;
}

export function LocalDataCard(p: LocalDataCardProps) {
  const { t: translate } = useTranslation(['settings', 'common', 'models']);
  const t = translate as unknown as Translate;
  return (
    <section className="panel span-6 settings-compact-card">
      <CardHead icon={<Database size={18} />} title={t('settings:localData')} body={t('settings:localDataBody')} />
      <LocalData {...p} t={t} />
      <FactoryReset
        blocked={p.resetBlocked}
        busyAction={p.busyAction}
        onConfirming={p.onClearError}
        onReset={(includeModels) => p.runAction('factory-reset', () => p.onFactoryReset({ includeModels }))}
      />
      {p.actionError ? (
        <p className="settings-action-error" role="alert">
          {p.actionError}
        </p>
      ) : null}
    </section>
  );
}

function LocalData(props: LocalDataCardProps & { t: Translate }) {
  const { t } = props;
  const { i18n } = useTranslation();
  const format = numberFormat(i18n.language);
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
        ? t('settings:modelFiles.missing', { count: format(missing) })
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
        <p>{modelBody(t, 'settings', phase, { missing, percent, reason: download?.reason ?? runtime?.reason ?? '' }, i18n.language)}</p>
        {active ? (
          <DownloadProgress
            download={download}
            label={t('settings:modelStatus.downloadProgress')}
            detail={t(`settings:${fileLine.key}`, { file: fileLine.file })}
          />
        ) : null}
        {readiness === 'missing' && missing > 0 ? <p className="settings-note">{countText(t, 'settings:modelStatus.filesMissing', missing, i18n.language)}</p> : null}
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

interface FactoryResetProps {
  blocked: boolean;
  busyAction: string | null;
  // The first press asks for confirmation; the second resets.
  onConfirming(): void;
  onReset(includeModels: boolean): void;
}

function FactoryReset({ blocked, busyAction, onConfirming, onReset }: FactoryResetProps) {
  const { t } = useTranslation(['settings']);
  const [resetConfirming, setResetConfirming] = useState(false);
  const [includeModels, setIncludeModels] = useState(false);
  return (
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
          disabled={busyAction !== null || blocked}
          onClick={() => {
            if (!resetConfirming) {
              onConfirming();
              setResetConfirming(true);
              return;
            }
            onReset(includeModels);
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
  );
}
