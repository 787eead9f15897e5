// The advanced model settings: the model profiles, the runtime provider and
// the selected model's facts.
import { ChevronDown, Cpu, Settings as SettingsIcon } from 'lucide-react';
import type { SettingsScreenProps } from '../../state/screenProps';
import { InfoRow, profileName, profileRole, type Translate } from './settingsParts';
import { offeredProfiles, selectedProfileOf } from './settingsModel';

export function AdvancedCard(props: SettingsScreenProps & { t: Translate; onFailure(error: unknown): void }) {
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
