import { act, fireEvent, render, screen } from '@testing-library/react';
import { MessageDialogProvider, MessageDialogRenderer } from '../../src/app/ui/MessageDialogs';
import { MailSettings } from '../../src/settings/mail/MailSettings';
import { installFakeBridge } from '../fakeBridge';

function setup() {
  const accounts: Record<string, unknown>[] = [];
  const fake = installFakeBridge({
    smtp_config_list: () => accounts,
    smtp_config_create: (a) => {
      const input = a.input as Record<string, unknown>;
      accounts.push({ id: 'acc-1', ...input, isVerified: false });
      return { id: 'acc-1' };
    },
    smtp_config_test: () => {
      throw 'Authentification refusée (535)';
    },
  });
  render(
    <MessageDialogProvider>
      <MessageDialogRenderer />
      <MailSettings />
    </MessageDialogProvider>,
  );
  return fake;
}

const type = (label: string | RegExp, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe('the "E-mail et labo" pane', () => {
  test('an internet provider typed under Gmail proposes its settings; SSL/TLS moves 587 to 465; the stored password is normalised', async () => {
    const fake = setup();
    fireEvent.click(await screen.findByText('Ajouter un compte email'));
    type('Adresse email', 'dr.martin@orange.fr');
    expect(screen.getByText(/Adresse Orange \/ Wanadoo détectée\./)).toBeTruthy();
    fireEvent.click(screen.getByText('Utiliser les réglages Orange / Wanadoo'));
    expect(screen.getByText("smtp.orange.fr · port 465 · SSL/TLS — d'après votre adresse")).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Messagerie'), { target: { value: 'manual' } });
    type('Serveur SMTP', 'smtp.cabinet.fr');
    type('Port', '587');
    fireEvent.change(screen.getByLabelText('Chiffrement'), { target: { value: 'tls' } });
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('465');
    fireEvent.change(screen.getByLabelText('Chiffrement'), { target: { value: 'starttls' } });
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('587');

    // Back to Gmail: its address is detected, the application password typed with spaces.
    fireEvent.click(screen.getByRole('button', { name: 'Gmail' }));
    type('Adresse email', 'dr.martin@gmail.com');
    expect(screen.queryByText(/détectée/)).toBeNull();
    fireEvent.click(screen.getByText('Enregistrer'));
    expect(await screen.findByText('Email et mot de passe requis')).toBeTruthy();
    type("Mot de passe d'application", 'abcd efgh ijkl mnop');
    await act(async () => {
      fireEvent.click(screen.getByText('Enregistrer'));
    });
    const create = fake.calls.find((c) => c.cmd === 'smtp_config_create')!;
    expect(create.args.input).toMatchObject({ preset: 'gmail', host: 'smtp.gmail.com', port: 587, password: 'abcdefghijklmnop', username: 'dr.martin@gmail.com', name: 'Gmail - dr.martin@gmail.com', useStarttls: true, useTls: false, isDefault: true });
    expect(await screen.findByText('Non testé')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText('Tester la connexion'));
    });
    expect(await screen.findByText('Authentification refusée (535)')).toBeTruthy();
  });
});
