import type { ReactNode } from "react";

export function Page({ title, lead, children }: { title: string; lead: string; children?: ReactNode }) {
  return (
    <section className="page" aria-labelledby="page-title">
      <header className="page__header">
        <h1 id="page-title" className="page__title">
          {title}
        </h1>
        <p className="page__lead">{lead}</p>
      </header>
      {children}
    </section>
  );
}

/** A page whose content arrives in a later version: says what will be there. */
export function Placeholder({ title, lead, items }: { title: string; lead: string; items: string[] }) {
  return (
    <Page title={title} lead={lead}>
      <div className="card card--placeholder">
        <h2 className="card__title">What will be here</h2>
        <ul className="placeholder__list">
          {items.map((i) => (
            <li key={i}>{i}</li>
          ))}
        </ul>
      </div>
    </Page>
  );
}
