// The frame and screens replace this placeholder.
export function App() {
  return <main className="app-placeholder">Quorvel</main>;
}
