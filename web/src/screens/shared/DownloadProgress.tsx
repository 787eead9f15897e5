// A model download under way: its bar, the bytes so far of the total, the
// percent, and the step or file it is at. The screen gives the texts.
import { useTranslation } from 'react-i18next';
import type { ModelDownloadStatus } from '../../api/types';
import { downloadBytesLabel, downloadPercent } from './modelStatus';
import './download.css';

export interface DownloadProgressProps {
  download: ModelDownloadStatus | null;
  // The bar's accessible name.
  label: string;
  // The current step or file.
  detail: string;
}

export function DownloadProgress({ download, label, detail }: DownloadProgressProps) {
  const { i18n } = useTranslation();
  const percent = downloadPercent(download);
  return (
    <div className="download-progress">
      <div className="progress-track" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <span className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="download-progress-line">
        <span>{downloadBytesLabel(download, i18n.language)}</span>
        <span>{percent}%</span>
      </div>
      <div className="download-progress-detail">{detail}</div>
    </div>
  );
}
