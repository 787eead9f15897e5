// The first screen: start-up and failure panels, the first-setup invitation,
// or the dashboard with search, counters, readiness and recent activity.
import { AlertTriangle, ChevronRight, Image as ImageIcon, RefreshCw } from 'lucide-react';
import { memo, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { AssetResult } from '../../api/types';
import { Icon, type IconName } from '../shared/icons';
import { countText } from '../../i18n';
import type { HomeScreenProps } from '../../state/screenProps';
import { AssetPicture } from '../shared/AssetPicture';
import { DownloadProgress } from '../shared/DownloadProgress';
import { issueAssetCount } from '../shared/issueCounts';
import {
  downloadFileLine,
  missingFileCount,
  modelReadiness,
  modelReadinessPhase,
  notReadyTexts,
  numberFormat,
} from '../shared/modelStatus';
import { useAnimatedCount } from '../shared/useAnimatedCount';
import { isDownloadActiveStatus } from '../../state/constants';
import './home.css';

export interface ProgressFigures {
  total: number;
  processed: number;
  percent: number;
  shownPercent: number;
  thumbnailsReady: number;
}

export function progressFigures(
  summary: { discovered: number; indexed: number; pending: number; thumbnails: number },
  folderCount: number,
): ProgressFigures {
  const total = Math.max(summary.discovered, summary.indexed + summary.pending);
  const processed = Math.max(total - summary.pending, summary.indexed);
  const percent = total === 0 ? 0 : (processed / total) * 100;
  const shownPercent = folderCount === 0 ? 0 : summary.pending > 0 ? Math.min(99, Math.floor(percent)) : Math.round(percent);
  return { total, processed, percent, shownPercent, thumbnailsReady: Math.min(summary.thumbnails, total) };
}

export function HomeScreen(props: HomeScreenProps) {
  const { t } = useTranslation(['home', 'common']);
  if (!props.initialStateLoaded) {
    return (
      <HomeFrame>
        <section className="home-empty-state home-startup-state" aria-busy="true">
          <span className="home-kicker">{t('home:startup.loadingKicker')}</span>
          <h1>{t('home:startup.loadingTitle')}</h1>
          <p>{t('home:startup.loadingBody')}</p>
        </section>
      </HomeFrame>
    );
  }
  if (props.initialStateError !== null) {
    const body =
      props.initialStateError === 'timeout'
        ? t('home:startup.timeoutBody')
        : t('home:startup.errorBody', { error: props.initialStateError, interpolation: { escapeValue: false } });
    return (
      <HomeFrame>
        <section className="home-empty-state home-startup-state" role="alert">
          <span className="home-kicker">{t('home:startup.errorKicker')}</span>
          <h1>{t('home:startup.errorTitle')}</h1>
          <p>{body}</p>
          <button type="button" className="home-empty-primary" onClick={props.onRetryInitialState}>
            <RefreshCw size={16} aria-hidden="true" />
            {t('home:startup.retryAction')}
          </button>
        </section>
      </HomeFrame>
    );
  }
  if (props.folderCount === 0) {
    return (
      <HomeFrame>
        <section className="home-empty-state home-first-setup">
          <div className="home-empty-copy">
            <span className="home-kicker">{t('home:empty.kicker')}</span>
            <h1>{t('home:empty.title')}</h1>
            <p>{t('home:empty.body')}</p>
            <button type="button" className="home-empty-primary" onClick={props.onAddFolders}>
              <Icon name="library" />
              {t('home:empty.primaryAction')}
            </button>
          </div>
          <div className="home-empty-steps" role="list" aria-label={t('home:empty.stepsLabel')}>
            <EmptyStep icon="library" title={t('home:empty.foldersTitle')} body={t('home:empty.foldersBody')} />
            <EmptyStep icon="checkCircle" title={t('home:empty.indexingTitle')} body={t('home:empty.indexingBody')} />
            <EmptyStep icon="search" title={t('home:empty.searchTitle')} body={t('home:empty.searchBody')} />
          </div>
        </section>
        <ReadinessCard {...props} />
      </HomeFrame>
    );
  }
  return (
    <HomeFrame>
      <div className="home-greeting">
        <h1>{t('home:greeting')}</h1>
        <p>{t('home:greetingBody')}</p>
      </div>
      <SearchCard onSearch={props.onSearch} onGoToLibrary={props.onGoToLibrary} onImageSearch={props.onImageSearch} />
      <StatsGrid {...props} />
      <ReadinessCard {...props} />
      <RecentCard recentSearches={props.recentSearches} recentAssets={props.recentAssets} onSearch={props.onSearch} onGoToLibrary={props.onGoToLibrary} />
    </HomeFrame>
  );
}

function HomeFrame({ children }: { children: React.ReactNode }) {
  return (
    <div className="home-content">
      <div className="home-workbench">{children}</div>
    </div>
  );
}

function EmptyStep({ icon, title, body }: { icon: IconName; title: string; body: string }) {
  return (
    <div className="home-empty-step" role="listitem">
      <span className="home-empty-step-icon">
        <Icon name={icon} />
      </span>
      <strong>{title}</strong>
      <span>{body}</span>
    </div>
  );
}

function SearchCard({ onSearch, onGoToLibrary, onImageSearch }: Pick<HomeScreenProps, 'onSearch' | 'onGoToLibrary' | 'onImageSearch'>) {
  const { t } = useTranslation(['home']);
  const [text, setText] = useState('');
  const [searching, setSearching] = useState(false);
  const composing = useRef(false);
  const submitWanted = useRef(false);
  const pending = useRef<{ frame: number | null; timer: number | null }>({ frame: null, timer: null });
  const mounted = useRef(true);

  const cancelPending = () => {
    if (pending.current.frame !== null) cancelAnimationFrame(pending.current.frame);
    if (pending.current.timer !== null) window.clearTimeout(pending.current.timer);
    pending.current = { frame: null, timer: null };
  };
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelPending();
    };
  }, []);

  // The delay lets "Searching..." show before the library replaces this screen.
  const submit = (value: string) => {
    cancelPending();
    setSearching(true);
    pending.current.frame = requestAnimationFrame(() => {
      pending.current.frame = null;
      pending.current.timer = window.setTimeout(() => {
        pending.current.timer = null;
        const trimmed = value.trim();
        if (trimmed) onSearch(trimmed);
        else onGoToLibrary();
      }, 0);
    });
  };
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (composing.current) {
      submitWanted.current = true;
      return;
    }
    submit(text);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    if (composing.current || event.nativeEvent.isComposing) {
      event.preventDefault();
      submitWanted.current = true;
    }
  };
  const imageSearch = () => {
    setSearching(true);
    onImageSearch().finally(() => {
      if (mounted.current) setSearching(false);
    });
  };
  const terms = t('home:popularTerms', { returnObjects: true }) as unknown;
  const popular = Array.isArray(terms) ? (terms as string[]) : [];

  return (
    <section className="home-search-card">
      <h2>{t('home:searchTitle')}</h2>
      <form className="home-search-box" role="search" onSubmit={onSubmit}>
        <Icon name="search" className="home-search-icon" />
        <input
          type="search"
          value={text}
          placeholder={t('home:searchPlaceholder')}
          aria-label={t('home:searchTitle')}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          onCompositionStart={() => {
            composing.current = true;
            submitWanted.current = false;
          }}
          onCompositionEnd={(event) => {
            composing.current = false;
            const value = (event.target as HTMLInputElement).value;
            setText(value);
            if (submitWanted.current) {
              submitWanted.current = false;
              submit(value);
            }
          }}
        />
        <button type="button" className="home-image-search-button" title={t('home:imageSearchButton')} aria-label={t('home:imageSearchButton')} onClick={imageSearch}>
          <ImageIcon size={18} aria-hidden="true" />
        </button>
        <button type="submit" className="home-search-submit">
          {t('home:searchButton')}
        </button>
      </form>
      {searching ? (
        <>
          <div className="search-progress" aria-hidden="true">
            <span />
          </div>
          <div className="home-search-status" role="status">
            {t('home:searching')}
          </div>
        </>
      ) : null}
      <div className="home-example-row">
        <span className="home-example-label">{t('home:popularLabel')}</span>
        {popular.map((term) => (
          <button key={term} type="button" className="home-example" onClick={() => submit(term)}>
            {term}
          </button>
        ))}
      </div>
    </section>
  );
}

function StatsGrid(props: HomeScreenProps) {
  const { t, i18n } = useTranslation(['home']);
  const format = numberFormat(i18n.language);
  const figures = progressFigures(props.indexingSummary, props.folderCount);
  const searchable = useAnimatedCount(props.indexingSummary.indexed);
  // The searchable count is what the model has indexed. Without a model that
  // count says nothing of the keyword search, which works on every file, so
  // the card names the model's status instead of "0 assets".
  const model = notReadyTexts(t, props.modelRuntimeStatus, props.modelDownloadStatus, i18n.language);
  const modelAbsent = model.readiness !== 'ready' && model.readiness !== 'checking';
  const cards: { key: string; icon: IconName; tone: string; value: number; status?: { label: string; text: string }; onClick: () => void }[] = [
    {
      key: 'searchable', icon: 'search', tone: 'blue', value: searchable, onClick: props.onGoToLibrary,
      status: modelAbsent ? { label: t('home:modelStatus.title'), text: t(`home:modelStatus.${model.phase}Label`) } : undefined,
    },
    { key: 'today', icon: 'plusSquare', tone: 'violet', value: figures.total, onClick: props.onGoToIndexing },
    { key: 'folders', icon: 'library', tone: 'green', value: props.folderCount, onClick: props.onGoToIndexing },
  ];
  return (
    <section className="home-stats-grid" aria-label={t('home:statsLabel')}>
      {cards.map((card) => (
        <button key={card.key} type="button" className={`home-stat-card ${card.key}`} data-stat={card.key} onClick={card.onClick}>
          <span className={`home-stat-icon ${card.tone}`}>
            <Icon name={card.icon} />
          </span>
          <span className="home-stat-text">
            <span className="home-stat-label">{card.status ? card.status.label : t(`home:stats.${card.key}.label`)}</span>
            {card.status ? (
              <span className="home-stat-value home-stat-status">
                <strong>{card.status.text}</strong>
              </span>
            ) : (
              <span className="home-stat-value">
                <strong>{format(card.value)}</strong>
                <span className="home-stat-unit">{countText(t, `home:stats.${card.key}.unit`, card.value, i18n.language)}</span>
              </span>
            )}
          </span>
          <ChevronRight size={18} className="home-stat-chevron" aria-hidden="true" />
        </button>
      ))}
    </section>
  );
}

function ReadinessCard(props: HomeScreenProps) {
  const { t, i18n } = useTranslation(['home']);
  const format = numberFormat(i18n.language);
  const summary = props.indexingSummary;
  const figures = progressFigures(summary, props.folderCount);
  const shownPercent = useAnimatedCount(figures.shownPercent, { durationMs: 320 });
  // The badge beside "Asset check" counts assets, each once whatever its failed stages.
  const issueAssets = issueAssetCount(props.errorItems, summary);
  const errors = useAnimatedCount(issueAssets);
  const readiness = modelReadiness(props.modelRuntimeStatus, props.modelDownloadStatus);
  const phase = modelReadinessPhase(readiness, props.modelDownloadStatus);
  const download = props.modelDownloadStatus;
  const ready = readiness === 'ready';
  if (ready && !props.indexingActive && summary.pending <= 0 && summary.errors <= 0) return null;

  const missing = missingFileCount(props.modelRuntimeStatus);
  const notReady = notReadyTexts(t, props.modelRuntimeStatus, download, i18n.language);
  const hasFolders = props.folderCount > 0;
  const activeFolder = props.folders.find((f) => f.status === 'indexing') ?? props.folders[0];
  const activeFolderPath = activeFolder ? activeFolder.path : t('home:progress.noFolderBody');
  const downloading = isDownloadActiveStatus(download?.status);

  let title: string;
  let body: string;
  if (ready) {
    title = props.indexingActive
      ? t('home:progress.title')
      : summary.pending > 0
        ? t('home:progress.pendingTitle')
        : summary.errors > 0
          ? t('home:progress.issueTitle')
          : t('home:progress.completeTitle');
    body = props.indexingActive
      ? t('home:progress.processing', { path: activeFolderPath, interpolation: { escapeValue: false } })
      : summary.pending > 0
        ? countText(t, 'home:progress.pendingBody', summary.pending, i18n.language)
        : summary.errors > 0
          ? t('home:progress.issueBody')
          : t('home:progress.completeBody');
  } else {
    title = notReady.title;
    body = notReady.body;
  }
  const pill = ready ? t('home:readiness.modelReadyLabel') : t(`home:modelStatus.${phase}Label`);
  const pillTone = ready ? 'green' : readiness === 'failed' ? 'red' : readiness === 'missing' ? 'orange' : 'blue';
  const fileLine = downloadFileLine(phase, download);
  const meta = hasFolders
    ? [
        t('home:progress.processed', { count: format(figures.processed) }),
        t('home:progress.thumbnailsPrepared', { count: format(figures.thumbnailsReady), total: format(figures.total) }),
        t('home:progress.pending', { count: format(summary.pending) }),
        ...(ready ? [t('home:progress.availableNow')] : []),
      ]
    : [];

  return (
    <section className={`home-readiness-card ${readiness}`} data-phase={phase}>
      <div className="home-readiness-head">
        <div>
          <h2>{title}</h2>
          <p>{body}</p>
        </div>
        <span className={`home-readiness-pill ${pillTone}`}>{pill}</span>
      </div>
      {downloading ? (
        <DownloadProgress
          download={download}
          label={t('home:modelStatus.downloadProgress')}
          detail={t(`home:${fileLine.key}`, { file: fileLine.file, interpolation: { escapeValue: false } })}
        />
      ) : null}
      {ready && hasFolders ? (
        <div className="home-progress">
          <div className="progress-track" role="progressbar" aria-label={t('home:progress.title')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={shownPercent}>
            <span className="progress-fill" style={{ width: `${shownPercent}%` }} />
          </div>
          <div className="home-progress-line">
            <span>{summary.pending > 0 ? t('home:progress.pending', { count: format(summary.pending) }) : t('home:progress.availableNow')}</span>
            <span className="home-progress-percent">{shownPercent}%</span>
          </div>
        </div>
      ) : null}
      {readiness === 'missing' && missing > 0 ? <p className="home-files-missing">{countText(t, 'home:modelStatus.filesMissing', missing, i18n.language)}</p> : null}
      <div className="home-readiness-foot">
        <span className="home-readiness-meta">
          {meta.map((part, i) => (
            <span key={i}>{part}</span>
          ))}
        </span>
        <span className="home-readiness-actions">
          {readiness === 'failed' ? (
            <button type="button" className="button primary" onClick={() => void props.onRetryModelDownload()}>
              {t('home:modelStatus.retry')}
            </button>
          ) : null}
          <button type="button" className="button" onClick={props.onGoToIndexing}>
            {ready ? t('home:progress.viewDetails') : t('home:modelStatus.viewDetails')}
          </button>
          {summary.errors > 0 ? (
            <button type="button" className="home-review-entry" aria-label={countText(t, 'home:issues.entryAria', issueAssets, i18n.language)} onClick={props.onGoToIndexing}>
              <AlertTriangle size={15} aria-hidden="true" />
              <span>{t('home:issues.entryAction')}</span>
              <span className="home-review-badge">{format(errors)}</span>
            </button>
          ) : null}
        </span>
      </div>
    </section>
  );
}

function RecentCard({
  recentSearches,
  recentAssets,
  onSearch,
  onGoToLibrary,
}: Pick<HomeScreenProps, 'recentSearches' | 'recentAssets' | 'onSearch' | 'onGoToLibrary'>) {
  const { t } = useTranslation(['home']);
  const seen = new Set<string>();
  const assets: AssetResult[] = [];
  for (const asset of recentAssets) {
    if (seen.has(asset.id)) continue;
    seen.add(asset.id);
    assets.push(asset);
    if (assets.length === 4) break;
  }
  const searches = recentSearches.slice(0, 4);
  return (
    <section className="home-recent-card" aria-label={t('home:recent.title')}>
      <div className="home-recent-searches">
        <div className="home-recent-head">
          <div>
            <h2>{t('home:recent.title')}</h2>
            <span className="home-recent-sub">{t('home:recent.searchesTitle')}</span>
          </div>
        </div>
        {searches.length > 0 ? (
          <ul className="home-recent-list">
            {searches.map((text) => (
              <li key={text}>
                <button type="button" className="home-recent-search" onClick={() => onSearch(text)}>
                  <Icon name="clock" />
                  <span className="home-recent-text">{text}</span>
                  <span className="home-recent-action">{t('home:recent.searchAction')}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="home-recent-empty">{t('home:recent.emptySearches')}</p>
        )}
        <button type="button" className="link-button" onClick={onGoToLibrary}>
          {t('home:recent.viewAll')}
        </button>
      </div>
      <div className="home-recent-assets">
        <div className="home-recent-head">
          <h2>{t('home:recent.assetsTitle')}</h2>
          <button type="button" className="link-button" onClick={onGoToLibrary}>
            {t('home:recent.viewAll')}
          </button>
        </div>
        {assets.length > 0 ? (
          <div className="home-asset-strip">
            {assets.map((asset) => (
              <RecentTile key={asset.id} asset={asset} />
            ))}
          </div>
        ) : (
          <p className="home-recent-empty">{t('home:recent.emptyAssets')}</p>
        )}
      </div>
    </section>
  );
}

const RecentTile = memo(function RecentTile({ asset }: { asset: AssetResult }) {
  const { t } = useTranslation(['home']);
  const meta = asset.tags.length > 0 ? asset.tags.slice(0, 2).join(' · ') : t('home:recent.defaultAssetMeta');
  return (
    <div className="home-asset-tile">
      <AssetPicture asset={asset} className="home-asset-picture" />
      <span className="home-asset-name">{asset.fileName}</span>
      <span className="home-asset-meta">{meta}</span>
    </div>
  );
});
