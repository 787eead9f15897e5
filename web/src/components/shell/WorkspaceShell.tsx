// The frame every screen sits in: the sidebar (mark, navigation, update button,
// status) and the main column with the title bar and the scrolling content.
import { Download } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { WorkspaceShellProps } from '../../state/screenProps';
import type { Screen, UpdateAction } from '../../state/types';
import type { UpdateInfo } from '../../update/updater';
import { BrandMark, Icon, type IconName } from '../../screens/shared/icons';

export const navigationItems: { id: Screen; icon: IconName; activeIcon: IconName }[] = [
  { id: 'home', icon: 'home', activeIcon: 'homeFilled' },
  { id: 'library', icon: 'library', activeIcon: 'libraryFilled' },
  { id: 'settings', icon: 'settings', activeIcon: 'settingsFilled' },
];

type Translate = (key: string, options?: Record<string, unknown>) => string;

// The button's two lines and the detail line's tooltip.
export function updateButtonTexts(
  action: UpdateAction,
  info: UpdateInfo,
  t: Translate,
): { title: string; detail: string; tooltip?: string } {
  switch (action.phase) {
    case 'downloading':
      return {
        title: t('shell:update.downloading'),
        detail:
          typeof action.progressPercent === 'number'
            ? t('shell:update.progress', { percent: action.progressPercent })
            : t('shell:update.preparing'),
      };
    case 'readyToRestart':
      return { title: t('shell:update.restart'), detail: t('shell:update.restartDetail') };
    case 'failed': {
      const detail = action.errorMessage || t('shell:update.failedDetail');
      return { title: t('shell:update.failed'), detail, tooltip: detail };
    }
    default:
      return {
        title: info.source === 'native' ? t('shell:update.install') : t('shell:update.available'),
        detail: t('shell:update.version', { version: info.latestVersion }),
      };
  }
}

function UpdateButton({ action, info, onOpen }: { action: UpdateAction; info: UpdateInfo; onOpen?: () => void }) {
  const { t } = useTranslation();
  const texts = updateButtonTexts(action, info, t as Translate);
  const downloading = action.phase === 'downloading';
  return (
    <button
      type="button"
      className={downloading ? 'sidebar-update disabled' : 'sidebar-update'}
      disabled={downloading}
      onClick={onOpen}
    >
      <Download className="sidebar-update-icon" size={18} aria-hidden="true" />
      <span className="sidebar-update-text">
        <span className="sidebar-update-title">{texts.title}</span>
        <span className="sidebar-update-detail" title={texts.tooltip}>
          {texts.detail}
        </span>
      </span>
    </button>
  );
}

export function WorkspaceShell({
  activeScreen,
  onScreenChange,
  onAddFolders,
  hasFolders,
  onOpenUpdate,
  updateAction,
  updateInfo,
  children,
}: WorkspaceShellProps) {
  const { t } = useTranslation();
  return (
    <div className="app-window">
      <aside className="sidebar">
        <div className="brand">
          <BrandMark />
          <span className="brand-name">{t('common:appName')}</span>
        </div>
        <nav className="nav" aria-label={t('shell:primaryNav')}>
          {navigationItems.map((item) => {
            const active = item.id === activeScreen;
            return (
              <button
                key={item.id}
                type="button"
                className={active ? 'nav-button active' : 'nav-button'}
                aria-current={active ? 'page' : undefined}
                onClick={() => onScreenChange(item.id)}
              >
                <Icon name={active ? item.activeIcon : item.icon} />
                <span>{t(`shell:nav.${item.id}`)}</span>
              </button>
            );
          })}
        </nav>
        <div className="sidebar-foot">
          {updateInfo && <UpdateButton action={updateAction} info={updateInfo} onOpen={onOpenUpdate} />}
          <div className="sidebar-status">
            <span className="status-dot" aria-hidden="true" />
            <span className="sidebar-status-text">
              <span>{t('shell:libraryHealthy')}</span>
              <span className="privacy-line">{t('shell:lastUpdatedNow')}</span>
            </span>
          </div>
          <button type="button" className="sidebar-feedback">
            <Icon name="feedback" />
            <span>{t('shell:feedback')}</span>
          </button>
        </div>
      </aside>
      <main className={activeScreen === 'home' ? 'main home-main' : 'main'}>
        {activeScreen !== 'home' && (
          <header className="topbar">
            <div className="topbar-titles">
              <h1>{t(`shell:screens.${activeScreen}.title`)}</h1>
              <p>
                {activeScreen === 'library' && hasFolders
                  ? t('shell:screens.library.subtitleWithFolders')
                  : t(`shell:screens.${activeScreen}.subtitle`)}
              </p>
            </div>
            {activeScreen !== 'settings' && (
              <div className="topbar-actions">
                <button type="button" className="primary-button" onClick={onAddFolders}>
                  <Icon name="library" />
                  <span>{activeScreen === 'library' ? t('common:addLocalFolder') : t('common:addFolders')}</span>
                </button>
              </div>
            )}
          </header>
        )}
        {activeScreen === 'home' ? children : <div className="content">{children}</div>}
      </main>
    </div>
  );
}
