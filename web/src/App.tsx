import { useTranslation } from 'react-i18next';

// The workspace (AppRoot) replaces this placeholder.
export function App() {
  const { t } = useTranslation('common');
  return <main className="app-window">{t('appName')}</main>;
}
