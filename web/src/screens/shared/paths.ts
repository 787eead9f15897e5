// Long paths in narrow rows: the end of a path says the most.
export function shortenPathLabel(path: string): string {
  if (path.length <= 58) return path;
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  if (parts.length < 3) return `...${path.slice(-55)}`;
  return `.../${parts.slice(-3).join('/')}`;
}

export type SizeLabel = { kind: 'scanning' } | { kind: 'files'; count: number } | { kind: 'text'; text: string };

// A folder's size label as the back end writes it: "Scanning", "1,234 files",
// or anything else (such as "10,000+ files") shown as it is.
export function parseSizeLabel(label: string): SizeLabel {
  if (label === 'Scanning') return { kind: 'scanning' };
  const match = /^([\d,]+)\sfiles$/i.exec(label);
  if (match) {
    const digits = match[1].replace(/,/g, '');
    if (digits.length > 0) return { kind: 'files', count: Number(digits) };
  }
  return { kind: 'text', text: label };
}
