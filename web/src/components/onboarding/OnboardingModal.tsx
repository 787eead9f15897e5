import type { OnboardingModalProps } from '../../state/screenProps';

// Placeholder until the first-run wizard is built.
export function OnboardingModal(props: OnboardingModalProps) {
  if (!props.open) return null;
  return <div className="onboarding-placeholder" role="dialog" data-step={props.step} />;
}
