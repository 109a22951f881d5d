import { Page } from "../components/Page";
import { About } from "./About";

const SECTIONS: { title: string; text: string }[] = [
  { title: "General", text: "Minimize to tray, confirm on quit, start at login and language." },
  { title: "Phones", text: "Start the link at launch, its port and address, and whether phones must be attested." },
  { title: "Online", text: "Access to the model hub and the image catalog." },
  { title: "Storage", text: "Download folders and the folders scanned for models." },
  { title: "Generation", text: "Default sampling and launch settings, used at the next load." },
  { title: "Director", text: "Which model directs multi-persona chats." },
  { title: "GPU memory", text: "How the language and image models share the GPU." },
];

export function SettingsPage() {
  return (
    <Page title="Settings" lead="Each section is saved on its own.">
      <div className="settings-grid">
        {SECTIONS.map((s) => (
          <section key={s.title} className="card card--placeholder" aria-label={s.title}>
            <h2 className="card__title">{s.title}</h2>
            <p className="muted">{s.text}</p>
          </section>
        ))}
        <About />
      </div>
    </Page>
  );
}
