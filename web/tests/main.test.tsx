import { act, screen } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { createFakeShell, removeBridge } from './support/fakeBridge';

afterEach(() => {
  removeBridge();
  vi.resetModules();
});

test('inside the shell the page opened at /index.html ends at /app, keeping query and fragment, and renders the app', async () => {
  createFakeShell().install();
  window.localStorage.setItem('zendrithai.locale', 'en-US');
  document.body.innerHTML = '<div id="root"></div>';
  window.history.replaceState(null, '', '/index.html?view=grid#top');
  await act(async () => {
    await import('../src/main');
  });
  expect(`${window.location.pathname}${window.location.search}${window.location.hash}`).toBe('/app?view=grid#top');
  expect(document.querySelector('.app-window')).not.toBeNull();
  expect(document.documentElement.lang).toBe('en-US');
});

test('outside the shell another path shows the public page', async () => {
  window.localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
  window.history.replaceState(null, '', '/index.html');
  await act(async () => {
    await import('../src/main');
  });
  expect(window.location.pathname).toBe('/index.html');
  expect(document.querySelector('.public-page')).not.toBeNull();
  expect(screen.getByRole('link').getAttribute('href')).toBe('/app');
  expect(document.documentElement.lang).toBe('zh-CN');
});
