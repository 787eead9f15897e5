// The page's inline icon set: line drawings on a 24 x 24 grid in the current
// text colour; the names ending in Filled are solid shapes.
import type { ReactNode } from 'react';

const line = {
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 1.8,
  strokeLinecap: 'round' as const,
  strokeLinejoin: 'round' as const,
};
const solid = { fill: 'currentColor', stroke: 'none' };

export const iconDrawings = {
  alert: (
    <g {...line}>
      <path d="M12 3.5 2.8 19.5h18.4L12 3.5Z" />
      <path d="M12 10v4.5" />
      <path d="M12 17.2h.01" />
    </g>
  ),
  checkCircle: (
    <g {...line}>
      <circle cx="12" cy="12" r="9" />
      <path d="m8 12.3 2.7 2.7L16.2 9.5" />
    </g>
  ),
  chevronRight: (
    <g {...line}>
      <path d="m9.5 6 6 6-6 6" />
    </g>
  ),
  clock: (
    <g {...line}>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3.2 2" />
    </g>
  ),
  collections: (
    <g {...line}>
      <rect x="3.5" y="7.5" width="13" height="13" rx="2" />
      <path d="M7.5 4h11a2 2 0 0 1 2 2v11" />
    </g>
  ),
  collectionsFilled: (
    <g>
      <rect x="3" y="7" width="14" height="14" rx="2.2" {...solid} />
      <path d="M7.5 4h11a2 2 0 0 1 2 2v11" {...line} />
    </g>
  ),
  eye: (
    <g {...line}>
      <path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z" />
      <circle cx="12" cy="12" r="3" />
    </g>
  ),
  feedback: (
    <g {...line}>
      <path d="M4 5.5h16v10.5H9.5L5 20v-4H4z" />
      <path d="M8 9.5h8M8 12.5h5" />
    </g>
  ),
  home: (
    <g {...line}>
      <path d="M3.5 10.5 12 3.8l8.5 6.7" />
      <path d="M5.5 9v11h13V9" />
      <path d="M10 20v-5.5h4V20" />
    </g>
  ),
  homeFilled: (
    <g {...solid}>
      <path d="M12 3 2.9 10.2a.9.9 0 0 0 1.1 1.4l.8-.6V20a1 1 0 0 0 1 1h4.2v-6h4v6h4.2a1 1 0 0 0 1-1v-9l.8.6a.9.9 0 0 0 1.1-1.4z" />
    </g>
  ),
  indexing: (
    <g {...line}>
      <path d="M4 6h10M4 12h7M4 18h7" />
      <circle cx="16.5" cy="15.5" r="3.5" />
      <path d="m19 18 2 2" />
    </g>
  ),
  indexingFilled: (
    <g>
      <path d="M4 6h10M4 12h7M4 18h7" {...line} />
      <circle cx="16.5" cy="15.5" r="4" {...solid} />
      <path d="m19.3 18.3 2 2" {...line} />
    </g>
  ),
  library: (
    <g {...line}>
      <rect x="3.5" y="4.5" width="17" height="15" rx="2" />
      <circle cx="9" cy="10" r="1.8" />
      <path d="m20.5 15.5-5-5-9.5 9" />
    </g>
  ),
  libraryFilled: (
    <g>
      <rect x="3" y="4" width="18" height="16" rx="2.2" {...solid} />
      <circle cx="9" cy="10" r="1.8" fill="#fff" />
      <path d="m20.5 15.5-5-5-9.5 9" fill="none" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </g>
  ),
  plusSquare: (
    <g {...line}>
      <rect x="3.5" y="3.5" width="17" height="17" rx="2.5" />
      <path d="M12 8v8M8 12h8" />
    </g>
  ),
  search: (
    <g {...line}>
      <circle cx="11" cy="11" r="6.5" />
      <path d="m16 16 4.5 4.5" />
    </g>
  ),
  settings: (
    <g {...line}>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 13.5a7.7 7.7 0 0 0 0-3l2-1.6-2-3.4-2.4 1a7.6 7.6 0 0 0-2.6-1.5L14 2.5h-4l-.4 2.5A7.6 7.6 0 0 0 7 6.5l-2.4-1-2 3.4 2 1.6a7.7 7.7 0 0 0 0 3l-2 1.6 2 3.4 2.4-1a7.6 7.6 0 0 0 2.6 1.5l.4 2.5h4l.4-2.5a7.6 7.6 0 0 0 2.6-1.5l2.4 1 2-3.4z" />
    </g>
  ),
  settingsFilled: (
    <g>
      <path
        {...solid}
        fillRule="evenodd"
        d="M19.4 13.5a7.7 7.7 0 0 0 0-3l2-1.6-2-3.4-2.4 1a7.6 7.6 0 0 0-2.6-1.5L14 2.5h-4l-.4 2.5A7.6 7.6 0 0 0 7 6.5l-2.4-1-2 3.4 2 1.6a7.7 7.7 0 0 0 0 3l-2 1.6 2 3.4 2.4-1a7.6 7.6 0 0 0 2.6 1.5l.4 2.5h4l.4-2.5a7.6 7.6 0 0 0 2.6-1.5l2.4 1 2-3.4zM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"
      />
    </g>
  ),
  star: (
    <g {...line}>
      <path d="m12 3.5 2.6 5.4 5.9.8-4.3 4.1 1 5.9L12 16.9l-5.2 2.8 1-5.9-4.3-4.1 5.9-.8z" />
    </g>
  ),
  sync: (
    <g {...line}>
      <path d="M20 11a8 8 0 0 0-14.3-4.6L4 8.5" />
      <path d="M4 4v4.5h4.5" />
      <path d="M4 13a8 8 0 0 0 14.3 4.6l1.7-2.1" />
      <path d="M20 20v-4.5h-4.5" />
    </g>
  ),
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof iconDrawings;

export interface IconProps {
  name: IconName;
  className?: string;
  // With a label the icon is an image by that name; without, it is decoration
  // hidden from assistive technology.
  label?: string;
}

export function Icon({ name, className, label }: IconProps) {
  const classes = className ? `svg-icon ${className}` : 'svg-icon';
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true };
  return (
    <span className={classes} {...a11y}>
      <svg viewBox="0 0 24 24" width="100%" height="100%" focusable="false">
        {iconDrawings[name]}
      </svg>
    </span>
  );
}

// The product mark: one path.
export function BrandMark() {
  return (
    <svg className="brand-mark" viewBox="0 0 36 36" width="36" height="36" aria-hidden="true" focusable="false">
      <path
        fill="#18253F"
        fillRule="evenodd"
        d="M9 3h18a6 6 0 0 1 6 6v18a6 6 0 0 1-6 6H9a6 6 0 0 1-6-6V9a6 6 0 0 1 6-6Zm9 7a8 8 0 1 0 4.6 14.5l3.3 3.3 2.1-2.1-3.3-3.3A8 8 0 0 0 18 10Zm0 3a5 5 0 1 1 0 10 5 5 0 0 1 0-10Z"
      />
    </svg>
  );
}
