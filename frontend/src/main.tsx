import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { bootOnce } from "./boot";
import "./styles/app.css";

// Before the first render, so "app_version" is the page's first call to the core.
void bootOnce();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
