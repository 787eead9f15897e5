import { useTranslation } from 'react-i18next';

// What a browser shows outside the app's own path; the desktop window never gets here.
export function PublicPage() {
  const { t } = useTranslation('common');
  return (
    <main className="public-page">
      <h1>{t('appName')}</h1>
      <p>
        <a href="/app">{t('open')}</a>
      </p>
    </main>
  );
}
