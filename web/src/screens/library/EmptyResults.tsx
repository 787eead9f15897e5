// What the results area shows without assets: a loading block while a search
// trails the typing, the model's status or "no results" for a search that
// found nothing in a catalogue with files, else the invitation to add folders.
import { FolderOpen, Search, Sparkles } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { LibraryScreenProps } from '../../state/screenProps';
import { notReadyTexts } from '../shared/modelStatus';

export interface EmptyResultsProps
  extends Pick<LibraryScreenProps, 'query' | 'imageSearchActive' | 'catalogued' | 'modelRuntimeStatus' | 'modelDownloadStatus' | 'onAddFolders'> {
  showLoading: boolean;
}

export function EmptyResults({ showLoading, query, imageSearchActive, catalogued, modelRuntimeStatus, modelDownloadStatus, onAddFolders }: EmptyResultsProps) {
  const { t, i18n } = useTranslation(['library', 'common', 'home']);
  if (showLoading) return <div className="empty-state loading-inline" aria-busy="true" />;
  // A search that found nothing in a catalogue that has files: inviting the
  // user to add folders would be wrong; while the model is not ready, that
  // is what the search lacks, so its status is shown instead, and with the
  // model ready it plainly says that nothing matched.
  const searched = query.trim() !== '' || imageSearchActive;
  const model = notReadyTexts(t, modelRuntimeStatus, modelDownloadStatus, i18n.language);
  if (searched && catalogued > 0 && model.readiness !== 'ready') {
    return (
      <div className="empty-state model-not-ready" data-phase={model.phase}>
        <span className="empty-icon" aria-hidden="true">
          <Sparkles size={34} />
        </span>
        <h2>{model.title}</h2>
        <p>{model.body}</p>
      </div>
    );
  }
  if (searched && catalogued > 0) {
    return (
      <div className="empty-state no-results">
        <span className="empty-icon" aria-hidden="true">
          <Search size={34} />
        </span>
        <h2>{t('library:noResultsTitle')}</h2>
        <p>{t('library:noResultsBody')}</p>
      </div>
    );
  }
  return (
    <div className="empty-state">
      <span className="empty-icon" aria-hidden="true">
        <FolderOpen size={34} />
      </span>
      <h2>{t('library:emptyTitle')}</h2>
      <p>{t('library:emptyBody')}</p>
      <div className="chip-row">
        <button type="button" className="button primary" onClick={onAddFolders}>
          {t('common:addFolders')}
        </button>
        <button type="button" className="button ghost">
          {t('library:importLater')}
        </button>
      </div>
    </div>
  );
}
