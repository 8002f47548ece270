import "./assets/base.css";
import { createRoot } from "react-dom/client";
import { companionPictures } from "./assets/pictures";

// Bootstrap: the frame replaces this with the settings load and the application root.
function Boot() {
  return (
    <main data-testid="boot">
      <img src={companionPictures.orbel} alt="Orbel" width={64} height={64} />
      <h1>Orbelin</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Boot />);
