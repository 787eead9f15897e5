import { render, screen } from '@testing-library/react';
import { App } from '../src/App';

test('the page renders', () => {
  render(<App />);
  expect(screen.getByText('Quorvel')).toBeTruthy();
});
