// The three-step set-up dialog: folders, order of work, confirmation.
import { Check, FolderOpen, ListChecks, Lock, ShieldCheck, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SourceFolder } from '../../api/types';
import { countText } from '../../i18n';
import { parseSizeLabel } from '../../screens/shared/paths';
import type { OnboardingModalProps } from '../../state/screenProps';
import './onboarding.css';

// The value sent is always the English text; only the label is translated.
export const priorityStrategies: { value: string; labelKey: string }[] = [
  { value: 'Recent projects first', labelKey: 'priority.recentProjectsFirst' },
  { value: 'Materials first', labelKey: 'priority.materialsFirst' },
  { value: 'Small files first', labelKey: 'priority.smallFilesFirst' },
  { value: 'Balanced', labelKey: 'priority.balanced' },
];

function FolderSize({ label }: { label: string }) {
  const { t, i18n } = useTranslation();
  const parsed = parseSizeLabel(label);
  const text =
    parsed.kind === 'scanning'
      ? t('common:sizeLabel.scanning')
      : parsed.kind === 'files'
        ? countText(t, 'common:units.files', parsed.count, i18n.language)
        : parsed.text;
  return <span className="row-sub row-size">{text}</span>;
}

function FolderRow({ folder }: { folder: SourceFolder }) {
  return (
    <div className="check-row">
      <span className={folder.selected ? 'check on' : 'check'} aria-hidden="true">
        {folder.selected ? <Check size={12} strokeWidth={3} /> : null}
      </span>
      <span className="row-icon" aria-hidden="true">
        <FolderOpen size={18} />
      </span>
      <span className="row-text">
        <span className="row-title">{folder.name}</span>
        <span className="row-sub">{folder.path}</span>
      </span>
      <FolderSize label={folder.sizeLabel} />
    </div>
  );
}

export function OnboardingModal({
  folders,
  indexingOptions,
  open,
  step,
  onAddFolder,
  onBack,
  onClose,
  onIndexingOptionsChange,
  onNext,
}: OnboardingModalProps) {
  const { t } = useTranslation(['onboarding', 'common']);
  if (!open) return null;
  const selected = folders.filter((folder) => folder.selected).length;
  const addsFolders = step === 1 && selected === 0;
  const primaryLabel = addsFolders ? t('common:addFolder') : step === 3 ? t('onboarding:startIndexing') : t('common:continue');
  const addFolder = () => void onAddFolder().catch(() => undefined);
  const primary = () => (addsFolders ? addFolder() : void onNext().catch(() => undefined));
  const strategy = priorityStrategies.find((s) => s.value === indexingOptions.priorityStrategy);
  const strategyLabel = strategy ? t(`onboarding:${strategy.labelKey}`) : (indexingOptions.priorityStrategy ?? '');

  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-labelledby="setup-title" data-component="onboarding-modal">
      <div className="setup-sheet">
        <div className="sheet-head">
          <h2 id="setup-title">{t('onboarding:title')}</h2>
          <button type="button" className="icon-button" aria-label={t('onboarding:closeSetup')} title={t('onboarding:closeSetup')} onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div className="steps" aria-hidden="true">
          {[1, 2, 3].map((n) => (
            <span key={n} className={n === step ? 'step-marker active' : 'step-marker'}>
              {n}
            </span>
          ))}
        </div>
        <div className="sheet-body" data-step={step}>
          {step === 1 ? (
            <div className="setup-grid">
              <h3>{t('onboarding:chooseFolders.title')}</h3>
              <p>{t('onboarding:chooseFolders.body')}</p>
              <div className="list">
                {folders.length > 0 ? (
                  folders.map((folder) => <FolderRow key={folder.id} folder={folder} />)
                ) : (
                  <button type="button" className="setup-empty-state" aria-label={t('common:addFolder')} onClick={addFolder}>
                    <span className="setup-empty-icon" aria-hidden="true">
                      <FolderOpen size={26} />
                    </span>
                    <strong>{t('onboarding:chooseFolders.emptyTitle')}</strong>
                    <span>{t('onboarding:chooseFolders.emptyBody')}</span>
                  </button>
                )}
              </div>
              {folders.length > 0 ? (
                <button type="button" className="button setup-add-folder" onClick={addFolder}>
                  {t('common:addFolder')}
                </button>
              ) : null}
            </div>
          ) : null}
          {step === 2 ? (
            <div className="setup-grid">
              <h3>{t('onboarding:priority.title')}</h3>
              <p>{t('onboarding:priority.body')}</p>
              <div className="chip-row">
                {priorityStrategies.map((s) => (
                  <button
                    key={s.value}
                    type="button"
                    className={s.value === indexingOptions.priorityStrategy ? 'chip active' : 'chip'}
                    aria-pressed={s.value === indexingOptions.priorityStrategy}
                    data-value={s.value}
                    onClick={() => onIndexingOptionsChange({ ...indexingOptions, priorityStrategy: s.value })}
                  >
                    {t(`onboarding:${s.labelKey}`)}
                  </button>
                ))}
              </div>
            </div>
          ) : null}
          {step === 3 ? (
            <div className="setup-grid">
              <h3>{t('onboarding:confirm.title')}</h3>
              <p>{t('onboarding:confirm.body')}</p>
              <div className="list">
                <ConfirmRow icon={<FolderOpen size={18} />} title={t('onboarding:confirm.folders')} detail={t('onboarding:confirm.folderCount', { count: selected })} state={t('common:status.ready')} />
                <ConfirmRow icon={<ListChecks size={18} />} title={t('onboarding:confirm.priority')} detail={strategyLabel} state={t('common:status.ready')} />
                <ConfirmRow icon={<ShieldCheck size={18} />} title={t('onboarding:confirm.privacy')} detail={t('onboarding:confirm.privacyBody')} state={t('common:status.local')} />
              </div>
            </div>
          ) : null}
        </div>
        <div className="sheet-foot">
          <span className="privacy-note">
            <Lock size={14} aria-hidden="true" />
            {t('onboarding:privacyNote')}
          </span>
          <span className="sheet-actions">
            <button type="button" className="button" disabled={step === 1} onClick={onBack}>
              {t('common:back')}
            </button>
            <button type="button" className="button primary" onClick={primary}>
              {primaryLabel}
            </button>
          </span>
        </div>
      </div>
    </div>
  );
}

function ConfirmRow({ icon, title, detail, state }: { icon: React.ReactNode; title: string; detail: string; state: string }) {
  return (
    <div className="row">
      <span className="row-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="row-text">
        <span className="row-title">{title}</span>
        <span className="row-sub">{detail}</span>
      </span>
      <span className="state">{state}</span>
    </div>
  );
}
