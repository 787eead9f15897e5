// Small pieces the settings cards share: the card head, the rows, the metric,
// and the translated model profile names.
import { FolderOpen } from 'lucide-react';
import type { ReactNode } from 'react';
import type { ModelProfile } from '../../api/types';

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export function profileName(t: Translate, profile: ModelProfile): string {
  return t(`models:profiles.${profile.id}.displayName`, { defaultValue: profile.displayName });
}

export function profileRole(t: Translate, profile: ModelProfile): string {
  return t(`models:profiles.${profile.id}.role`, { defaultValue: profile.role });
}

export function CardHead({ icon, title, body }: { icon: ReactNode; title: string; body: string }) {
  return (
    <div className="card-head">
      <span className="card-icon" aria-hidden="true">
        {icon}
      </span>
      <div>
        <h2>{title}</h2>
        <p>{body}</p>
      </div>
    </div>
  );
}

export function Metric({ label, value, warning = false }: { label: string; value: string; warning?: boolean }) {
  return (
    <div className={warning ? 'settings-metric warning' : 'settings-metric'}>
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

export function InfoRow({ label, value, tooltip }: { label: string; value: string; tooltip?: string }) {
  return (
    <div className="settings-row settings-info-row">
      <span>{label}</span>
      <strong title={tooltip}>{value}</strong>
    </div>
  );
}

export function ButtonRow({ label, value, tooltip, disabled, onClick }: { label: string; value: string; tooltip?: string; disabled?: boolean; onClick(): void }) {
  return (
    <button type="button" className="settings-row settings-row-button" title={tooltip} disabled={disabled} onClick={onClick}>
      <span>{label}</span>
      <strong>{value}</strong>
      <FolderOpen size={16} aria-hidden="true" />
    </button>
  );
}
