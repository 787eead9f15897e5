import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './i18n';
import { PublicPage } from './PublicPage';
import { routePage } from './startup';
import './styles/global.css';

const kind = routePage(window.location, (url) => window.history.replaceState(window.history.state, '', url));

createRoot(document.getElementById('root')!).render(
  <StrictMode>{kind === 'app' ? <App /> : <PublicPage />}</StrictMode>,
);
