// Managing the library and inspecting the local data: one card each for the
// folders and failed items, the search model and language, the data locations
// with the model status and the reset, and the advanced model settings. The
// screen holds what the cards share: the running action and its failure.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../state/reducers';
import type { SettingsScreenProps } from '../../state/screenProps';
import { distinctAssetCount, issueAssetCount } from '../shared/issueCounts';
import { numberFormat } from '../shared/modelStatus';
import { AdvancedCard } from './AdvancedCard';
import { AiSearchCard } from './AiSearchCard';
import { LibraryCard } from './LibraryCard';
import { LocalDataCard } from './LocalDataCard';
import { resetBlocked as isResetBlocked } from './settingsModel';
import type { Translate } from './settingsParts';
import './settings.css';

export const retryFeedbackLingerMs = 2500;

export interface SettingsScreenExtras {
  // Injectable for tests; the default is the window's dialog.
  confirm?: (message: string) => boolean;
}

export function SettingsScreen(props: SettingsScreenProps & SettingsScreenExtras) {
  const { t: translate, i18n } = useTranslation(['settings', 'common', 'models']);
  const t = translate as unknown as Translate;
  const format = numberFormat(i18n.language);
  const confirm = props.confirm ?? ((message: string) => window.confirm(message));
  const { summary, folders, errorItems, embeddingBusy } = props;

  const [actionError, setActionError] = useState<string | null>(null);
  const [busyAction, setBusyAction] = useState<string | null>(null);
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
    props.onRevealPath(path).catch((error: unknown) => {
      if (mounted.current) setActionError(t('settings:revealPathError', { error: errorText(error) }));
    });
  };

  const reprocess = (key: string, ids: string[]) => {
    if (ids.length === 0) return;
    const chosen = new Set(ids);
    setRetryFeedback({ count: distinctAssetCount(errorItems.filter((item) => chosen.has(item.id))) || ids.length, startedAt: Date.now() });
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

  // The texts that show it speak of assets: each asset once, whatever its failed stages.
  const issueCount = issueAssetCount(errorItems, summary);
  // The feedback record itself lives while the work goes on and 2.5 s after it
  // stops (below), so the block stays in view for those 2.5 s too.
  const showRetryFeedback = retryFeedback !== null;
  const feedbackCount = summary.pending > 0 ? summary.pending : (retryFeedback?.count ?? 0);
  const blocked = isResetBlocked(embeddingBusy, folders);

  return (
    <div className="page-grid settings-layout">
      <LibraryCard
        {...props}
        busyAction={busyAction}
        issueCount={issueCount}
        showRetryFeedback={showRetryFeedback}
        feedbackCount={feedbackCount}
        format={format}
        runAction={(key, step) => void runAction(key, step)}
        onReprocess={reprocess}
        onReveal={revealPath}
        confirm={confirm}
      />

      <AiSearchCard {...props} t={t} onFailure={showFailure} />

      <LocalDataCard
        {...props}
        actionError={actionError}
        busyAction={busyAction}
        resetBlocked={blocked}
        onReveal={revealPath}
        onClearError={() => setActionError(null)}
        runAction={(key, step) => void runAction(key, step)}
      />

      <AdvancedCard {...props} t={t} onFailure={showFailure} />
    </div>
  );
}
