// The search model choice, the page's language and the privacy note.
import { Languages, Search } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { resolveLocale, setLocale, supportedLocales } from '../../i18n';
import type { SettingsScreenProps } from '../../state/screenProps';
import { CardHead, InfoRow, profileName, type Translate } from './settingsParts';
import { searchModeChoices, selectedProfileOf } from './settingsModel';

export function AiSearchCard(props: SettingsScreenProps & { t: Translate; onFailure(error: unknown): void }) {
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
