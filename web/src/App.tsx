import { AppRoot } from './components/AppRoot';

export function App() {
  return <AppRoot />;
}
