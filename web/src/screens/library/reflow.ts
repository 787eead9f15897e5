// Moving the visible cards smoothly when the grid's width changes because the
// inspector came or went: a snapshot of the card rectangles before the change,
// played back as transforms from the old places after it.
export interface CardSnapshot {
  rects: Map<string, DOMRect>;
  firstRowCount: number;
}

export const reflowMs = 220;
export const reflowEasing = 'cubic-bezier(.2, 0, .2, 1)';

function visibleCards(container: HTMLElement): Map<string, { element: HTMLElement; rect: DOMRect }> {
  const box = container.getBoundingClientRect();
  const found = new Map<string, { element: HTMLElement; rect: DOMRect }>();
  container.querySelectorAll<HTMLElement>('[data-asset-id]').forEach((element) => {
    const rect = element.getBoundingClientRect();
    if (rect.bottom > box.top && rect.top < box.bottom) found.set(element.dataset.assetId ?? '', { element, rect });
  });
  return found;
}

function firstRowCount(rects: Iterable<DOMRect>): number {
  const list = [...rects];
  if (list.length === 0) return 0;
  const top = Math.min(...list.map((r) => r.top));
  return list.filter((r) => Math.abs(r.top - top) <= 2).length;
}

export function takeSnapshot(container: HTMLElement | null, reducedMotion: boolean): CardSnapshot | null {
  if (!container || reducedMotion) return null;
  const cards = visibleCards(container);
  if (cards.size === 0) return null;
  const rects = new Map<string, DOMRect>();
  cards.forEach((card, id) => rects.set(id, card.rect));
  return { rects, firstRowCount: firstRowCount(rects.values()) };
}

// Plays a snapshot against the cards as they are now; answers the animations started.
export function playSnapshot(container: HTMLElement, snapshot: CardSnapshot, running: Animation[]): Animation[] {
  const now = visibleCards(container);
  const nowRects = new Map<string, DOMRect>();
  now.forEach((card, id) => nowRects.set(id, card.rect));
  if (firstRowCount(nowRects.values()) !== snapshot.firstRowCount) return running;
  for (const [id, old] of snapshot.rects) {
    const current = nowRects.get(id);
    if (current && Math.abs(current.top - old.top) > 8) return running;
  }
  running.forEach((animation) => animation.cancel());
  const started: Animation[] = [];
  for (const [id, old] of snapshot.rects) {
    const element =
      now.get(id)?.element ?? container.querySelector<HTMLElement>(`[data-asset-id="${CSS.escape(id)}"]`) ?? null;
    if (!element || typeof element.animate !== 'function') continue;
    const rect = nowRects.get(id) ?? element.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) continue;
    const dx = old.left - rect.left;
    const dy = old.top - rect.top;
    const sx = old.width / rect.width;
    const sy = old.height / rect.height;
    if (Math.abs(dx) <= 0.5 && Math.abs(dy) <= 0.5 && Math.abs(sx - 1) <= 0.01 && Math.abs(sy - 1) <= 0.01) continue;
    element.style.transformOrigin = 'top left';
    element.style.willChange = 'transform';
    const animation = element.animate(
      [{ transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})` }, { transform: 'none' }],
      { duration: reflowMs, easing: reflowEasing },
    );
    const clear = () => {
      element.style.transformOrigin = '';
      element.style.willChange = '';
    };
    animation.addEventListener('finish', clear);
    animation.addEventListener('cancel', clear);
    started.push(animation);
  }
  return started;
}
