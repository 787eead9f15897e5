import { useEffect, useRef, useState } from 'react';
import { prefersReducedMotion } from './motion';

export interface AnimatedCountOptions {
  durationMs?: number;
  maxStepMs?: number;
  minStepMs?: number;
}

export interface CountPlan {
  steps: number;
  stepMs: number;
}

// How a counter moves from one number to another. Small differences move one
// unit per step; larger ones take at most durationMs / minStepMs steps of equal
// size, so a jump of tens of thousands still ends in about durationMs instead
// of one frame per unit.
export function planCount(from: number, to: number, options: AnimatedCountOptions = {}): CountPlan {
  const durationMs = options.durationMs ?? 520;
  const maxStepMs = options.maxStepMs ?? 80;
  const minStepMs = options.minStepMs ?? 16;
  const difference = Math.abs(to - from);
  if (difference === 0) return { steps: 0, stepMs: 0 };
  const steps = Math.min(difference, Math.max(1, Math.ceil(durationMs / minStepMs)));
  const stepMs = Math.max(16, Math.min(maxStepMs, Math.floor(durationMs / steps)));
  return { steps, stepMs };
}

export function countAtStep(from: number, to: number, step: number, steps: number): number {
  if (step >= steps) return to;
  return from + Math.round(((to - from) * step) / steps);
}

export function useAnimatedCount(target: number, options: AnimatedCountOptions = {}): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  const { durationMs, maxStepMs, minStepMs } = options;

  useEffect(() => {
    const from = shownRef.current;
    const plan = planCount(from, target, { durationMs, maxStepMs, minStepMs });
    if (plan.steps === 0 || prefersReducedMotion()) {
      shownRef.current = target;
      setShown(target);
      return undefined;
    }
    let step = 0;
    const timer = window.setInterval(() => {
      step += 1;
      const value = countAtStep(from, target, step, plan.steps);
      shownRef.current = value;
      setShown(value);
      if (step >= plan.steps) window.clearInterval(timer);
    }, plan.stepMs);
    return () => window.clearInterval(timer);
  }, [target, durationMs, maxStepMs, minStepMs]);

  return shown;
}
